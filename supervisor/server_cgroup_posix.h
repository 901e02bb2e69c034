// The servers' own cgroup v2, where the cgroup that pellomar runs in is
// delegated to it (writable, with cgroup.kill): killing it ends every process
// that the servers started, however far they moved from them.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

class ServerCgroup {
public:
    // The cgroup.procs descriptor that a server writes "0" to, to join; -1
    // when there is no cgroup.
    int procs_fd() const { return procs_fd_.get(); }

    // Kills every process in the cgroup (does not wait).
    void kill_all() const;

    // Removes the cgroup once it is empty (waits briefly for the kill).
    void remove();

private:
    friend ServerCgroup make_server_cgroup();
    std::string path_;
    UniqueFd procs_fd_;
    UniqueFd lock_fd_;  // the cgroup's folder, locked: this cgroup's pellomar runs
};

// Makes "pellomar-servers-<pid>" in our own cgroup v2, when that is delegated
// to us, and holds the lock of its folder for the life of the process
// (another one of that name, of a pellomar with our pid in another pid
// namespace, makes it "pellomar-servers-<pid>-2" and so on); removes, after
// killing them, the ones whose lock no one holds: their pellomar has ended
// (a SIGKILL of pellomar leaves its servers' cgroup behind). None where no
// writable cgroup v2 is found: nothing is created then.
ServerCgroup make_server_cgroup();
