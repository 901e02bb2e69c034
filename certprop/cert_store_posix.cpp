// MY\.Default on Linux: a folder of the current user with one file per
// certificate, named by its thumbprint (docs/propagation.md, "The certificate
// store on Linux"). An open store holds an exclusive flock on the folder's
// lock file and reads an entry only when it is asked for: an add, a find or a
// link the one at its own name, an enumeration one entry a step, without
// decoding the certificate. Every change is one file put in place whole (temporary file,
// fsync, rename, fsync of the folder), and only over an entry of the store.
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
    UniqueFd folder;
    UniqueFd lock;  // none: the lock file could not be opened, and nothing is written
    bool open = true;
    bool unflushed = false;          // deletions that the folder's flush at the close makes durable
    std::vector<std::string> names;  // the entry names the enumeration lists, sorted
    std::string path;                // for log lines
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
// own, flushed, renamed over name, and the folder flushed. 0 or an error.
std::uint32_t write_entry(StoreState& state, const std::string& name, std::string_view bytes)
{
    static unsigned s_counter = 0;
    const std::string temp = kTempPrefix + std::to_string(getpid()) + "-" + std::to_string(++s_counter);
    UniqueFd fd(openat(state.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        const int error = errno;
        log_printf(3, "cert_store: cannot create a file in '%s': %s", state.path.c_str(), std::strerror(error));
        return error_from_errno(error);
    }
    const std::size_t half = bytes.size() / 2;
    bool written = write_all(fd.get(), bytes.substr(0, half));
    if (written) {
        test_write_delay();
        written = write_all(fd.get(), bytes.substr(half)) && fsync(fd.get()) == 0;
    }
    int error = errno;
    if (written) {
        written = ::close(fd.release()) == 0;
        error = errno;
    }
    if (written && renameat(state.folder.get(), temp.c_str(), state.folder.get(), name.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlinkat(state.folder.get(), temp.c_str(), 0);
        log_printf(3, "cert_store: cannot write '%s' in '%s': %s", name.c_str(), state.path.c_str(),
                   std::strerror(error));
        return error_from_errno(error);
    }
    // The entry is in place now; a folder that does not flush only leaves
    // the rename less durable, and the change stands.
    if (fsync(state.folder.get()) != 0) {
        log_printf(3, "cert_store: cannot flush '%s': %s", state.path.c_str(), std::strerror(errno));
    }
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

constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 10;

// The lock file, created 0600 when missing. A store whose lock file cannot
// be opened (a read-only folder without one, a lock file that this user may
// not open) still opens for reading, which needs no lock since entries are
// renamed in whole, but writes nothing.
bool open_lock(StoreState& state)
{
    UniqueFd fd(openat(state.folder.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno == EACCES || errno == EROFS)) {
        fd = UniqueFd(openat(state.folder.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ENOENT)) {
        log_printf(3, "open_my_store: cannot open the lock file '%s/%s': %s; the store is open for reading only",
                   state.path.c_str(), kLockName, std::strerror(errno));
        return true;
    }
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        log_printf(3, "open_my_store: the lock file '%s/%s' is not a file of this user; the store is refused",
                   state.path.c_str(), kLockName);
        s_last_error = kErrorAccessDenied;
        return false;
    }
    // Another process holds the store for one short change; one that holds
    // it longer (stopped, hung) must not hold pellomar with it.
    for (int waited_ms = 0; flock(fd.get(), LOCK_EX | LOCK_NB) != 0; waited_ms += kLockPollMs) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log_printf(3, "open_my_store: cannot lock '%s/%s': %s", state.path.c_str(), kLockName,
                       std::strerror(errno));
            s_last_error = kErrorAccessDenied;
            return false;
        }
        if (waited_ms >= kLockWaitMs) {
            log_printf(3,
                       "open_my_store: '%s/%s' is held by another process for more than %d ms; the store is not opened",
                       state.path.c_str(), kLockName, kLockWaitMs);
            s_last_error = kErrorLockViolation;
            return false;
        }
        usleep(kLockPollMs * 1000);
    }
    state.lock = std::move(fd);
    return true;
}

// A change needs the store open and its lock held.
bool writable(const StoreState& state)
{
    if (!state.open) {
        return fail(kErrorInvalidHandle);
    }
    return state.lock.valid() || fail(kErrorAccessDenied);
}

enum class FileKind { absent, entry, other };

// What sits at name: nothing, an entry of this store (a regular file of this
// user of at most kMaxEntryBytes, in the entry format, named by the
// thumbprint of its certificate's bytes), or anything else, with the reason.
// The certificate is not decoded.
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

// A new entry may go to name when nothing is there or an entry of this
// store; anything else is left as it is and the change is refused.
bool may_write(const StoreState& state, const std::string& name)
{
    StoreEntry entry;
    std::string reason;
    if (read_entry(state.folder.get(), name, &entry, &reason) != FileKind::other) {
        return true;
    }
    log_printf(3, "cert_store: '%s/%s' is not an entry of this store (%s); it is left as it is", state.path.c_str(),
               name.c_str(), reason.c_str());
    return fail(kCryptEExists);
}

Context* stored_context(StoreEntry&& entry, std::string thumbprint, const std::shared_ptr<StoreState>& state)
{
    return new Context{1, std::move(entry.der), nullptr, std::move(thumbprint), std::move(entry.link), state};
}

// The sorted entry names, for an enumeration. Temporary files of this user
// are left-overs of a write that died (the lock is ours) and go.
void list_entries(StoreState& state)
{
    state.names.clear();
    DIR* listing = fdopendir(dup(state.folder.get()));
    if (listing == nullptr) {
        log_printf(3, "cert_store: cannot list '%s': %s", state.path.c_str(), std::strerror(errno));
        return;
    }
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
        if (is_temp_name(name) && fstatat(state.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
            if (state.lock.valid()) {
                unlinkat(state.folder.get(), name.c_str(), 0);
            }
            continue;
        }
        log_printf(3, "cert_store: skipping the foreign file '%s/%s'", state.path.c_str(), name.c_str());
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

}  // namespace

Store open_my_store()
{
    auto state = std::make_shared<StoreState>();
    state->path = data_home();
    UniqueFd parent = open_data_home(state->path);
    if (!parent.valid()) {
        const int error = errno;
        log_printf(3, "open_my_store: cannot open the folder '%s': %s", state->path.c_str(), std::strerror(error));
        s_last_error = error_from_errno(error);
        return Store{};
    }
    for (const char* name : kStoreFolders) {
        state->path += '/';
        state->path += name;
        UniqueFd folder = open_store_folder(parent.get(), name, state->path);
        if (!folder.valid()) {
            return Store{};
        }
        parent = std::move(folder);
    }
    state->folder = std::move(parent);
    if (!open_lock(*state)) {
        return Store{};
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
    std::lock_guard<std::mutex> guard(s_mutex);
    // Contexts still held elsewhere keep pointing here: changes through them
    // fail from now on.
    StoreState& state = *handle->state;
    if (state.unflushed) {
        fsync(state.folder.get());
    }
    state.open = false;
    state.names.clear();
    state.lock = UniqueFd();
    state.folder = UniqueFd();
    delete handle;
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
    if (read_entry(handle->state->folder.get(), entry_name(wanted->thumbprint), &entry, &reason) != FileKind::entry ||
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
    StoreState& state = *handle->state;
    const std::string name = entry_name(source->thumbprint);
    if (!writable(state) || !may_write(state, name)) {
        return Cert{};
    }
    // CERT_STORE_ADD_REPLACE_EXISTING: the new copy carries the added
    // context's properties, none of the replaced one's.
    const std::uint32_t error = write_entry(state, name, format_store_entry({source->der, source->link}));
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
        StoreState& state = *context->store;
        const std::string name = entry_name(context->thumbprint);
        if (!writable(state) || !may_write(state, name)) {
            return false;
        }
        const std::uint32_t error = write_entry(state, name, format_store_entry({context->der, info}));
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
// order, skipping files that are not entries of this store.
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
            const FileKind kind = read_entry(state.folder.get(), *name, &entry, &reason);
            if (kind == FileKind::entry) {
                next = stored_context(std::move(entry), name->substr(0, kThumbprintDigits), handle->state);
            } else if (kind == FileKind::other) {
                log_printf(3, "cert_store: skipping '%s/%s': %s", state.path.c_str(), name->c_str(), reason.c_str());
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
// folder is flushed once, at the close: an entry that a lost power brings
// back is linked as it was, and goes at the next removal.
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
        if (!writable(*state)) {
            deleted = false;
        } else if (read_entry(state->folder.get(), name, &entry, &reason) == FileKind::other) {
            log_printf(3, "cert_store: '%s/%s' is not an entry of this store (%s); it is left as it is",
                       state->path.c_str(), name.c_str(), reason.c_str());
            context->store.reset();
        } else if (unlinkat(state->folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            log_printf(3, "cert_store: cannot delete '%s' in '%s': %s", name.c_str(), state->path.c_str(),
                       std::strerror(error));
            deleted = fail(error_from_errno(error));
        } else {
            state->unflushed = true;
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
