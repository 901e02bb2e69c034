// pm-pipe-launcher [--gone-parent | --abrupt-parent | --exit-after MS] PROGRAM [ARGS...]: runs PROGRAM with its
// standard input on a pipe of its own (CreatePipe) and copies this process's
// standard input into it, closing it at the end of input; standard output and
// error are passed through. The end-to-end suites use it under Wine, where a
// read of a pipe made by the host system cannot be cancelled but a read of a
// pipe made here can. The exit status is PROGRAM's.
//
// --gone-parent: PROGRAM's standard output is a pipe made here too, copied
// to ours; at the end of our input both of PROGRAM's pipes lose their other
// end at once, as when a parent dies (Wine can tell that of its own pipes
// only).
//
// --abrupt-parent: PROGRAM's standard output is a pipe whose write end lacks
// FILE_READ_ATTRIBUTES, as a CreatePipe write end on Windows does (the pipe
// cannot be asked whether its reader is gone), copied to ours; at the end of our input this process ends at once
// (TerminateProcess of itself, no handle closed first), as a parent that
// crashes.
//
// --exit-after MS: this process ends MS milliseconds after PROGRAM's start
// without waiting for it, as a launcher that does not wait; PROGRAM's
// standard input then ends. Its exit status is 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

HANDLE s_pipe_write = nullptr;
HANDLE s_output_read = nullptr;  // with --gone-parent or --abrupt-parent
bool s_abrupt = false;

DWORD WINAPI copy_output(void*)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    DWORD written = 0;
    while (ReadFile(s_output_read, buffer, sizeof buffer, &got, nullptr) && got > 0 &&
           WriteFile(out, buffer, got, &written, nullptr)) {
    }
    return 0;
}

DWORD WINAPI copy_input(void*)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        DWORD offset = 0;
        while (offset < got) {
            DWORD written = 0;
            if (!WriteFile(s_pipe_write, buffer + offset, got - offset, &written, nullptr)) {
                CloseHandle(s_pipe_write);
                return 0;
            }
            offset += written;
        }
    }
    if (s_abrupt) {
        TerminateProcess(GetCurrentProcess(), 9);
    }
    CloseHandle(s_pipe_write);
    if (s_output_read != nullptr) {
        CloseHandle(s_output_read);
    }
    return 0;
}

// One argument in the quoting that the C runtime's parser undoes.
std::string quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

// A pipe whose write end (PROGRAM's) has the rights of a CreatePipe write
// end on Windows, GENERIC_WRITE | SYNCHRONIZE; Wine's own has
// FILE_READ_ATTRIBUTES beside them.
bool make_write_only_pipe(HANDLE* read_end, HANDLE* write_end)
{
    HANDLE full_write = nullptr;
    if (!CreatePipe(read_end, &full_write, nullptr, 0)) {
        return false;
    }
    const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), full_write, GetCurrentProcess(), write_end,
                                            GENERIC_WRITE | SYNCHRONIZE, TRUE, 0);
    CloseHandle(full_write);
    return duplicated != FALSE;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string option = argc > 1 ? argv[1] : "";
    const bool gone_parent = option == "--gone-parent";
    s_abrupt = option == "--abrupt-parent";
    const bool exit_soon = option == "--exit-after";
    const int first = gone_parent || s_abrupt ? 2 : exit_soon ? 3 : 1;
    if (argc <= first) {
        std::fputs("usage: pm-pipe-launcher [--gone-parent | --abrupt-parent | --exit-after MS] PROGRAM [ARGS...]\n",
                   stderr);
        return 2;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output_write = GetStdHandle(STD_OUTPUT_HANDLE);
    if (s_abrupt && !make_write_only_pipe(&s_output_read, &output_write)) {
        std::fprintf(stderr, "pm-pipe-launcher: the write-only pipe failed: %lu\n", GetLastError());
        return 2;
    }
    if (gone_parent) {
        if (!CreatePipe(&s_output_read, &output_write, &inherit, 0)) {
            std::fprintf(stderr, "pm-pipe-launcher: CreatePipe failed: %lu\n", GetLastError());
            return 2;
        }
        SetHandleInformation(s_output_read, HANDLE_FLAG_INHERIT, 0);
    }
    HANDLE pipe_read = nullptr;
    if (!CreatePipe(&pipe_read, &s_pipe_write, &inherit, 0)) {
        std::fprintf(stderr, "pm-pipe-launcher: CreatePipe failed: %lu\n", GetLastError());
        return 2;
    }
    SetHandleInformation(s_pipe_write, HANDLE_FLAG_INHERIT, 0);

    std::string command;
    for (int i = first; i < argc; ++i) {
        if (i > first) {
            command += ' ';
        }
        command += quote(argv[i]);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = pipe_read;
    startup.hStdOutput = output_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "pm-pipe-launcher: CreateProcess failed: %lu\n", GetLastError());
        return 2;
    }
    CloseHandle(pipe_read);
    CloseHandle(process.hThread);
    if (exit_soon) {
        Sleep(std::strtoul(argv[2], nullptr, 10));
        return 0;
    }
    if (gone_parent || s_abrupt) {
        CloseHandle(output_write);
        CloseHandle(CreateThread(nullptr, 0, copy_output, nullptr, 0, nullptr));
    }
    HANDLE copier = CreateThread(nullptr, 0, copy_input, nullptr, 0, nullptr);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    if (copier) {
        CloseHandle(copier);
    }
    return static_cast<int>(status);
}
