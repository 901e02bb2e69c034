// The one orderly end of a running pellomar.
#pragma once

[[noreturn]] void shutdown_handler(int signal);
