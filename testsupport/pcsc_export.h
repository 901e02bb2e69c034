// What a PC/SC fixture library exports, chosen per build by
// pcsc_fixture_library() in testsupport/CMakeLists.txt: each of
// PCSC_EXPORT_A_NAMES, PCSC_EXPORT_PLAIN_NAMES, PCSC_EXPORT_RECONNECT,
// PCSC_EXPORT_STATUS, PCSC_EXPORT_CONTROL and PCSC_EXPORT_CONTROL132 is 0 or 1.
// SCardStatus comes under the name sets that are exported.
#pragma once

#ifdef _WIN32
#define PCSC_EXPORT extern "C" __declspec(dllexport)
#else
#define PCSC_EXPORT extern "C" __attribute__((visibility("default")))
#endif
