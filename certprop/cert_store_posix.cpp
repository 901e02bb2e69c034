// MY\.Default on Linux: a folder of the current user with one file per
// certificate, named by its thumbprint (docs/propagation.md, "The certificate
// store on Linux"). Each change holds an exclusive flock on the folder's lock
// file for its own length; an open store reads an entry only when it is asked
// for: an add, a find or a link the one at its own name, an enumeration one
// entry a step, without decoding the certificate. Every change is one file put
// in place whole (temporary file renamed over the entry), and only over an
// entry of the store; the folder is flushed once, when the last store that
// shares its opening closes (docs/propagation.md, "Durability of the Linux
// store").
#include "certprop/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "certprop/cert_store_posix_entry.h"
#include "certprop/cert_store_posix_errors.h"
#include "certprop/cert_store_posix_x509.h"
#include "log/log.h"
#include "platform/posix/unique_fd.h"

namespace store {

namespace {

constexpr const char* kStoreFolders[] = {"pellomar", "MY", ".Default"};
constexpr char kLockName[] = ".lock";
constexpr char kTempPrefix[] = ".tmp-";
constexpr char kEntrySuffix[] = ".pem";
constexpr std::size_t kThumbprintDigits = 40;
constexpr off_t kMaxEntryBytes = 16 << 20;
// sizeof(CRYPT_KEY_PROV_INFO) on 64-bit Windows: two pointers, three
// DWORDs, a pointer and a DWORD, with padding.
constexpr std::size_t kKeyProvInfoRecord = 48;

thread_local std::uint32_t s_last_error = 0;
// Guards the reference counts and the stores' entry maps.
std::mutex s_mutex;

bool fail(std::uint32_t code)
{
    s_last_error = code;
    return false;
}

std::uint32_t error_from_errno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case ENOTDIR:
        return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
        return kErrorDiskFull;
    case ENOENT:
        return kErrorPathNotFound;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    default:
        return kErrorWriteFault;
    }
}

struct StoreState;

// The opened store folder and its lock file, shared by the stores that one
// held enumeration opens. The changes made through it reach the disk with one
// flush of the folder, when the last store that uses it lets go.
struct Folder {
    UniqueFd fd;
    UniqueFd lock;  // none: the lock file could not be opened, and nothing is written
    std::string path;
    bool unflushed = false;  // changes since the opening (guarded by s_mutex)

    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder()
    {
        // An unflushed change stands all the same; a power loss may then
        // leave a renamed entry empty, which counts as absent.
        if (unflushed && fsync(fd.get()) != 0) {
            log_printf(3, "cert_store: cannot flush '%s': %s", path.c_str(), std::strerror(errno));
        }
    }
};

// The folder that the calling thread's held enumeration shares, once a store
// has opened it (hold_my_store).
struct HeldFolder {
    bool held = false;
    std::shared_ptr<Folder> folder;
};
thread_local HeldFolder s_held;

// A certificate context: a created one, or a stored one read from (or
// written to) its entry, which points back to its store.
struct Context {
    int refs = 1;
    std::string der;
    X509Ptr x509;  // decoded on creation; for a stored one when first needed
    std::string thumbprint;
    std::optional<KeyProvInfo> link;
    std::shared_ptr<StoreState> store;
};

struct StoreState {
    std::shared_ptr<Folder> folder;  // none once the store is closed
    std::vector<std::string> names;  // the entry names the enumeration lists, sorted
};

struct StoreHandle {
    std::shared_ptr<StoreState> state;
};

Context* context_of(Cert cert)
{
    return reinterpret_cast<Context*>(cert);
}

Cert handle_of(Context* context)
{
    return static_cast<Cert>(reinterpret_cast<std::uintptr_t>(context));
}

void release(Context* context)
{
    if (context != nullptr && --context->refs == 0) {
        delete context;
    }
}

std::string entry_name(const std::string& thumbprint)
{
    return thumbprint + kEntrySuffix;
}

bool is_entry_name(std::string_view name)
{
    if (name.size() != kThumbprintDigits + std::strlen(kEntrySuffix) || !name.ends_with(kEntrySuffix)) {
        return false;
    }
    for (std::size_t i = 0; i < kThumbprintDigits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// ".tmp-<pid>-<counter>", the names write_entry gives its temporary files.
bool is_temp_name(std::string_view name)
{
    if (!name.starts_with(kTempPrefix)) {
        return false;
    }
    name.remove_prefix(std::strlen(kTempPrefix));
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i != dash && (name[i] < '0' || name[i] > '9')) {
            return false;
        }
    }
    return true;
}

#ifdef PELLOMAR_STORE_TEST_HOOKS
// Tests stretch a write: the half-written temporary file stays this long.
void test_write_delay()
{
    if (const char* delay = std::getenv("PELLOMAR_STORE_TEST_WRITE_DELAY_MS")) {
        usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    }
}
#else
void test_write_delay() {}
#endif

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Puts the bytes under name, whole or not at all: a temporary file of our
// own renamed over name. The folder's flush at the end makes it durable.
// 0 or an error.
std::uint32_t write_entry(Folder& folder, const std::string& name, std::string_view bytes)
{
    static unsigned s_counter = 0;
    const std::string temp = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(++s_counter);
    UniqueFd fd(openat(folder.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        const int error = errno;
        log_printf(3, "cert_store: cannot create a file in '%s': %s", folder.path.c_str(), std::strerror(error));
        return error_from_errno(error);
    }
    const std::size_t half = bytes.size() / 2;
    bool written = write_all(fd.get(), bytes.substr(0, half));
    if (written) {
        test_write_delay();
        written = write_all(fd.get(), bytes.substr(half));
    }
    int error = errno;
    if (written) {
        written = ::close(fd.release()) == 0;
        error = errno;
    }
    if (written && renameat(folder.fd.get(), temp.c_str(), folder.fd.get(), name.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlinkat(folder.fd.get(), temp.c_str(), 0);
        log_printf(3, "cert_store: cannot write '%s' in '%s': %s", name.c_str(), folder.path.c_str(),
                   std::strerror(error));
        return error_from_errno(error);
    }
    folder.unflushed = true;
    return 0;
}

// The first folder of the chain: $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share (the password database's home when HOME is not
// absolute). The user chose it, so it is taken as it is; missing parts are
// created 0700.
std::string data_home()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = getpwuid(geteuid());
        home = entry != nullptr ? entry->pw_dir : "/";
    }
    return std::string(home) + "/.local/share";
}

UniqueFd open_data_home(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    mkdir(path.c_str(), 0700);
    return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder name inside parent, created 0700 when missing, never through a
// symbolic link, and refused unless it belongs to this user.
UniqueFd open_store_folder(int parent, const char* name, const std::string& path)
{
    UniqueFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            log_printf(3, "open_my_store: cannot create the folder '%s': %s", path.c_str(), std::strerror(error));
            s_last_error = error_from_errno(error);
            return UniqueFd();
        }
        fd = UniqueFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            log_printf(3, "open_my_store: '%s' is a symbolic link or not a folder; the store is refused", path.c_str());
        } else {
            log_printf(3, "open_my_store: cannot open the folder '%s': %s", path.c_str(), std::strerror(error));
        }
        s_last_error = error_from_errno(error);
        return UniqueFd();
    }
    struct stat status;
    if (fstat(fd.get(), &status) != 0) {
        const int error = errno;
        log_printf(3, "open_my_store: cannot read the folder '%s': %s", path.c_str(), std::strerror(error));
        s_last_error = error_from_errno(error);
        return UniqueFd();
    }
    if (status.st_uid != geteuid()) {
        log_printf(3, "open_my_store: the folder '%s' belongs to user %u, not to this user (%u); the store is refused",
                   path.c_str(), static_cast<unsigned>(status.st_uid), static_cast<unsigned>(geteuid()));
        s_last_error = kErrorAccessDenied;
        return UniqueFd();
    }
    return fd;
}

// The lock file, created 0600 when missing. A store whose lock file cannot
// be opened (a read-only folder without one, a lock file that this user may
// not open) still opens for reading, which needs no lock since entries are
// renamed in whole, but writes nothing.
bool open_lock(Folder& folder)
{
    UniqueFd fd(openat(folder.fd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno == EACCES || errno == EROFS)) {
        fd = UniqueFd(openat(folder.fd.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ENOENT)) {
        log_printf(3, "open_my_store: cannot open the lock file '%s/%s': %s; the store is open for reading only",
                   folder.path.c_str(), kLockName, std::strerror(errno));
        return true;
    }
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        log_printf(3, "open_my_store: the lock file '%s/%s' is not a file of this user; the store is refused",
                   folder.path.c_str(), kLockName);
        s_last_error = kErrorAccessDenied;
        return false;
    }
    folder.lock = std::move(fd);
    return true;
}

constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 10;

// The store's lock for the length of one change (or of a clean-up of
// left-overs). Every change of this process takes it under s_mutex, so that
// it never waits on itself; another process holds it for one short change,
// and one that holds it longer (stopped, hung) must not hold pellomar with it.
class ChangeLock {
public:
    enum class Wait { bounded, none };

    // Locked, or the change is refused with the last error set (without
    // wait: refused silently while another process holds the lock).
    ChangeLock(const StoreState& state, Wait wait)
    {
        if (!state.folder) {
            fail(kErrorInvalidHandle);
            return;
        }
        const Folder& folder = *state.folder;
        if (!folder.lock.valid()) {
            fail(kErrorAccessDenied);
            return;
        }
        for (int waited_ms = 0; flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0; waited_ms += kLockPollMs) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                log_printf(3, "cert_store: cannot lock '%s/%s': %s", folder.path.c_str(), kLockName,
                           std::strerror(errno));
                fail(kErrorAccessDenied);
                return;
            }
            if (wait == Wait::none) {
                fail(kErrorLockViolation);
                return;
            }
            if (waited_ms >= kLockWaitMs) {
                log_printf(3,
                           "cert_store: '%s/%s' is held by another process for more than %d ms; the store is not "
                           "changed",
                           folder.path.c_str(), kLockName, kLockWaitMs);
                fail(kErrorLockViolation);
                return;
            }
            usleep(kLockPollMs * 1000);
        }
        fd_ = folder.lock.get();
    }
    ~ChangeLock()
    {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
        }
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class FileKind { absent, emptied, entry, other };

// What sits at name: nothing, an emptied entry (a regular file of this user
// that is empty or holds zero bytes only: what a power loss leaves of an
// entry renamed before its data reached the disk; it counts as absent), an
// entry of this store (a regular file of this user of at most kMaxEntryBytes,
// in the entry format, named by the thumbprint of its certificate's bytes),
// or anything else, with the reason. The certificate is not decoded.
FileKind read_entry(int folder, const std::string& name, StoreEntry* entry, std::string* reason)
{
    UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        return FileKind::absent;
    }
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        *reason = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return FileKind::other;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        *reason = "not a file of this user";
        return FileKind::other;
    }
    if (status.st_size > kMaxEntryBytes) {
        *reason = "too large";
        return FileKind::other;
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            *reason = got == 0 ? "shorter than its size" : std::strerror(errno);
            return FileKind::other;
        }
        done += static_cast<std::size_t>(got);
    }
    if (bytes.find_first_not_of('\0') == std::string::npos) {
        return FileKind::emptied;
    }
    std::optional<StoreEntry> parsed = parse_store_entry(bytes);
    if (!parsed) {
        *reason = "damaged";
        return FileKind::other;
    }
    if (entry_name(sha1_thumbprint(parsed->der)) != name) {
        *reason = "its certificate has another thumbprint";
        return FileKind::other;
    }
    *entry = std::move(*parsed);
    return FileKind::entry;
}

// A new entry may go to name when nothing is there, an emptied entry or an
// entry of this store; anything else is left as it is and the change is
// refused.
bool may_write(const Folder& folder, const std::string& name)
{
    StoreEntry entry;
    std::string reason;
    if (read_entry(folder.fd.get(), name, &entry, &reason) != FileKind::other) {
        return true;
    }
    log_printf(3, "cert_store: '%s/%s' is not an entry of this store (%s); it is left as it is", folder.path.c_str(),
               name.c_str(), reason.c_str());
    return fail(kCryptEExists);
}

// An emptied entry met by an enumeration goes, as a left-over, when the lock
// is free at once; looked at again under the lock, since a writer may have
// put a whole entry there in the meantime.
void drop_emptied(StoreState& state, const std::string& name)
{
    const ChangeLock lock(state, ChangeLock::Wait::none);
    StoreEntry entry;
    std::string reason;
    Folder& folder = *state.folder;
    if (!lock || read_entry(folder.fd.get(), name, &entry, &reason) != FileKind::emptied) {
        return;
    }
    if (unlinkat(folder.fd.get(), name.c_str(), 0) == 0) {
        log_printf(3, "cert_store: removed '%s/%s': an empty entry, left by a write that did not reach the disk",
                   folder.path.c_str(), name.c_str());
        folder.unflushed = true;
    }
}

Context* stored_context(StoreEntry&& entry, std::string thumbprint, const std::shared_ptr<StoreState>& state)
{
    return new Context{1, std::move(entry.der), nullptr, std::move(thumbprint), std::move(entry.link), state};
}

// The sorted entry names, for an enumeration. Temporary files of this user
// are left-overs of a write that died and go when the lock is free at once
// (a writer holds it from its temporary file's creation to the rename).
void list_entries(StoreState& state)
{
    state.names.clear();
    if (!state.folder) {
        return;
    }
    const Folder& folder = *state.folder;
    DIR* listing = fdopendir(dup(folder.fd.get()));
    if (listing == nullptr) {
        log_printf(3, "cert_store: cannot list '%s': %s", folder.path.c_str(), std::strerror(errno));
        return;
    }
    std::optional<ChangeLock> lock;
    // The copy shares its position with the folder's descriptor, which an
    // earlier listing left at the end.
    rewinddir(listing);
    while (const dirent* item = readdir(listing)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || name == kLockName) {
            continue;
        }
        if (is_entry_name(name)) {
            state.names.push_back(name);
            continue;
        }
        struct stat status;
        if (is_temp_name(name) && fstatat(folder.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
            if (!lock) {
                lock.emplace(state, ChangeLock::Wait::none);
            }
            if (*lock) {
                unlinkat(folder.fd.get(), name.c_str(), 0);
            }
            continue;
        }
        log_printf(3, "cert_store: skipping the foreign file '%s/%s'", folder.path.c_str(), name.c_str());
    }
    closedir(listing);
    std::sort(state.names.begin(), state.names.end());
}

X509* x509_of(Context* context)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    if (!context->x509) {
        context->x509 = decode_certificate(context->der);
    }
    return context->x509.get();
}

std::size_t link_record_size(const KeyProvInfo& info)
{
    std::size_t size = kKeyProvInfoRecord;
    if (info.container) {
        size += 2 * (info.container->size() + 1);
    }
    if (info.provider) {
        size += 2 * (info.provider->size() + 1);
    }
    return size;
}

// The store folder of the chain under the data home, with its lock file.
std::shared_ptr<Folder> open_folder()
{
    auto folder = std::make_shared<Folder>();
    folder->path = data_home();
    UniqueFd parent = open_data_home(folder->path);
    if (!parent.valid()) {
        const int error = errno;
        log_printf(3, "open_my_store: cannot open the folder '%s': %s", folder->path.c_str(), std::strerror(error));
        s_last_error = error_from_errno(error);
        return nullptr;
    }
    for (const char* name : kStoreFolders) {
        folder->path += '/';
        folder->path += name;
        UniqueFd next = open_store_folder(parent.get(), name, folder->path);
        if (!next.valid()) {
            return nullptr;
        }
        parent = std::move(next);
    }
    folder->fd = std::move(parent);
    if (!open_lock(*folder)) {
        return nullptr;
    }
    return folder;
}

}  // namespace

Store open_my_store()
{
    auto state = std::make_shared<StoreState>();
    state->folder = s_held.folder ? s_held.folder : open_folder();
    if (!state->folder) {
        return Store{};
    }
    if (s_held.held) {
        s_held.folder = state->folder;
    }
    auto* handle = new StoreHandle{std::move(state)};
    return static_cast<Store>(reinterpret_cast<std::uintptr_t>(handle));
}

void close_store(Store store)
{
    auto* handle = reinterpret_cast<StoreHandle*>(store);
    if (handle == nullptr) {
        return;
    }
    std::shared_ptr<Folder> folder;
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        // Contexts still held elsewhere keep pointing here: changes through
        // them fail from now on.
        StoreState& state = *handle->state;
        state.names.clear();
        folder = std::move(state.folder);
        delete handle;
    }
    // The last store that shares the folder flushes it, outside the lock.
    folder.reset();
}

void hold_my_store()
{
    s_held.held = true;
}

void release_my_store()
{
    s_held.held = false;
    s_held.folder.reset();
}

std::uint32_t store_value(Store store)
{
    return static_cast<std::uint32_t>(static_cast<std::uintptr_t>(store));
}

Cert create_certificate(const unsigned char* bytes, std::uint32_t length)
{
    if (bytes == nullptr || length == 0) {
        s_last_error = kCryptEAsn1Eod;
        return Cert{};
    }
    const std::string_view der(reinterpret_cast<const char*>(bytes), length);
    X509Ptr x509 = decode_certificate(der);
    if (!x509) {
        s_last_error = kCryptEAsn1Badtag;
        return Cert{};
    }
    auto* context = new Context{1, std::string(der), std::move(x509), sha1_thumbprint(der), {}, {}};
    return handle_of(context);
}

void free_certificate(Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    release(context_of(cert));
}

int basic_constraints_ca(Cert cert, BasicConstraints* record)
{
    Context* context = context_of(cert);
    X509* x509 = context != nullptr ? x509_of(context) : nullptr;
    return x509 != nullptr ? x509_basic_constraints(x509, record) : 0;
}

Cert find_certificate(Store store, Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    auto* handle = reinterpret_cast<StoreHandle*>(store);
    Context* wanted = context_of(cert);
    if (handle == nullptr || wanted == nullptr) {
        fail(kErrorInvalidParameter);
        return Cert{};
    }
    StoreEntry entry;
    std::string reason;
    if (read_entry(handle->state->folder->fd.get(), entry_name(wanted->thumbprint), &entry, &reason) !=
            FileKind::entry ||
        entry.der != wanted->der) {
        fail(kCryptENotFound);
        return Cert{};
    }
    return handle_of(stored_context(std::move(entry), wanted->thumbprint, handle->state));
}

Cert add_certificate(Store store, Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    auto* handle = reinterpret_cast<StoreHandle*>(store);
    Context* source = context_of(cert);
    if (handle == nullptr || source == nullptr) {
        fail(kErrorInvalidParameter);
        return Cert{};
    }
    const std::string name = entry_name(source->thumbprint);
    const ChangeLock lock(*handle->state, ChangeLock::Wait::bounded);
    if (!lock || !may_write(*handle->state->folder, name)) {
        return Cert{};
    }
    // CERT_STORE_ADD_REPLACE_EXISTING: the new copy carries the added
    // context's properties, none of the replaced one's.
    const std::uint32_t error =
        write_entry(*handle->state->folder, name, format_store_entry({source->der, source->link}));
    if (error != 0) {
        fail(error);
        return Cert{};
    }
    X509Ptr x509(source->x509.get());
    if (x509) {
        X509_up_ref(x509.get());
    }
    auto* stored = new Context{1, source->der, std::move(x509), source->thumbprint, source->link, handle->state};
    return handle_of(stored);
}

bool set_key_prov_info(Cert cert, const KeyProvInfo& info)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    Context* context = context_of(cert);
    if (context == nullptr) {
        return fail(kErrorInvalidParameter);
    }
    if (context->store) {
        const std::string name = entry_name(context->thumbprint);
        const ChangeLock lock(*context->store, ChangeLock::Wait::bounded);
        if (!lock || !may_write(*context->store->folder, name)) {
            return false;
        }
        const std::uint32_t error =
            write_entry(*context->store->folder, name, format_store_entry({context->der, info}));
        if (error != 0) {
            return fail(error);
        }
    }
    context->link = info;
    return true;
}

LinkRead get_key_prov_info(Cert cert, std::size_t limit, KeyProvInfo* info)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    Context* context = context_of(cert);
    if (context == nullptr || !context->link) {
        fail(kCryptENotFound);
        return LinkRead::absent;
    }
    if (link_record_size(*context->link) > limit) {
        fail(kErrorMoreData);
        return LinkRead::too_large;
    }
    *info = *context->link;
    return LinkRead::found;
}

// The first call lists the folder; every call reads the next entry in name
// order, skipping files that are not entries of this store and dropping
// emptied ones.
Cert enum_certificates(Store store, Cert previous)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    auto* handle = reinterpret_cast<StoreHandle*>(store);
    Context* before = context_of(previous);
    Context* next = nullptr;
    if (handle != nullptr) {
        StoreState& state = *handle->state;
        if (before == nullptr) {
            list_entries(state);
        }
        auto name = before != nullptr
                        ? std::upper_bound(state.names.begin(), state.names.end(), entry_name(before->thumbprint))
                        : state.names.begin();
        for (; name != state.names.end() && next == nullptr; ++name) {
            StoreEntry entry;
            std::string reason;
            const FileKind kind = read_entry(state.folder->fd.get(), *name, &entry, &reason);
            if (kind == FileKind::entry) {
                next = stored_context(std::move(entry), name->substr(0, kThumbprintDigits), handle->state);
            } else if (kind == FileKind::emptied) {
                drop_emptied(state, *name);
            } else if (kind == FileKind::other) {
                log_printf(3, "cert_store: skipping '%s/%s': %s", state.folder->path.c_str(), name->c_str(),
                           reason.c_str());
            }
        }
    }
    release(before);
    if (next == nullptr) {
        fail(kCryptENotFound);
        return Cert{};
    }
    return handle_of(next);
}

Cert duplicate_certificate(Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    if (Context* context = context_of(cert)) {
        ++context->refs;
    }
    return cert;
}

// Deleting a context whose entry is gone already (deleted through another
// reference, or removed by hand) succeeds, as in CryptoAPI; so does one whose
// name now holds a file that is not an entry of this store, which stays. The
// folder is flushed once, when the last store that shares it closes: an
// entry that a lost power brings back is linked as it was, and goes at the
// next removal.
bool delete_certificate(Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    Context* context = context_of(cert);
    if (context == nullptr) {
        return fail(kErrorInvalidParameter);
    }
    bool deleted = true;
    if (std::shared_ptr<StoreState> state = context->store) {
        const std::string name = entry_name(context->thumbprint);
        StoreEntry entry;
        std::string reason;
        const ChangeLock lock(*state, ChangeLock::Wait::bounded);
        if (!lock) {
            deleted = false;
        } else if (read_entry(state->folder->fd.get(), name, &entry, &reason) == FileKind::other) {
            log_printf(3, "cert_store: '%s/%s' is not an entry of this store (%s); it is left as it is",
                       state->folder->path.c_str(), name.c_str(), reason.c_str());
            context->store.reset();
        } else if (unlinkat(state->folder->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            log_printf(3, "cert_store: cannot delete '%s' in '%s': %s", name.c_str(), state->folder->path.c_str(),
                       std::strerror(error));
            deleted = fail(error_from_errno(error));
        } else {
            state->folder->unflushed = true;
            context->store.reset();
        }
    }
    release(context);
    return deleted;
}

std::uint32_t last_error()
{
    return s_last_error;
}

std::string thumbprint(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? context->thumbprint : std::string();
}

namespace {

// The decoded certificate, or null; a stored one is decoded when first asked for.
X509* decoded(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? x509_of(context) : nullptr;
}

}  // namespace

std::string subject(Cert cert)
{
    X509* x509 = decoded(cert);
    return x509 != nullptr ? x509_subject(x509) : std::string();
}

std::string encoded(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? context->der : std::string();
}

std::string issuer(Cert cert)
{
    X509* x509 = decoded(cert);
    return x509 != nullptr ? x509_issuer(x509) : std::string();
}

std::string serial_number(Cert cert)
{
    X509* x509 = decoded(cert);
    return x509 != nullptr ? x509_serial(x509) : std::string();
}

std::string not_after(Cert cert)
{
    X509* x509 = decoded(cert);
    return x509 != nullptr ? x509_not_after(x509) : std::string();
}

}  // namespace store
