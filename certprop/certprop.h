// Certificate propagation between the token and the user's store.
#pragma once

// Non-zero: import the token's certificates; 0: remove them. Returns 0.
int change_vreader(int flag);
