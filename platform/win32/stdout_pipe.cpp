// The Windows part of platform/stdout_pipe.h:
// standard output as the pipe to the parent.
#include "platform/stdout_pipe.h"

#include <windows.h>
#include <winternl.h>

namespace platform {
namespace {

// The parent closed its reading end: ERROR_NO_DATA and ERROR_BROKEN_PIPE on
// Windows, ERROR_PIPE_NOT_CONNECTED under Wine for a pipe of the host.
bool is_reader_gone_error(DWORD error)
{
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// What NtQueryInformationFile gives for FilePipeLocalInformation (class 24).
struct PipeLocalInformation {
    ULONG type, configuration, maximum_instances, current_instances, inbound_quota, read_data_available, outbound_quota,
        write_quota_available, state, end;
};
constexpr ULONG kFilePipeLocalInformation = 24;
constexpr ULONG kPipeClosingState = 4;  // the other end has closed its handle

using QueryInformationFile = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

}  // namespace

// One WriteFile of the bytes that text mode would write, so that a failure
// says why; nothing else writes standard output.
StdoutWrite write_stdout_line(char c)
{
    const char line[3] = {c, '\r', '\n'};
    DWORD written = 0;
    if (WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, sizeof line, &written, nullptr) && written == sizeof line) {
        return StdoutWrite::written;
    }
    return is_reader_gone_error(GetLastError()) ? StdoutWrite::reader_gone : StdoutWrite::failed;
}

// Asks the pipe for its state. Wine answers only for pipes it made itself.
bool stdout_reader_gone()
{
    static const auto query = reinterpret_cast<QueryInformationFile>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (query == nullptr || GetFileType(out) != FILE_TYPE_PIPE) {
        return false;
    }
    IO_STATUS_BLOCK status{};
    PipeLocalInformation info{};
    if (query(out, &status, &info, sizeof info, kFilePipeLocalInformation) < 0) {
        return false;
    }
    return info.state == kPipeClosingState;
}

}  // namespace platform
