// Standard output without text translation.
#pragma once

void set_stdout_binary();
