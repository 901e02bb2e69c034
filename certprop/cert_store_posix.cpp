// MY\.Default on Linux: a folder of the current user with one file per
// certificate, named by its thumbprint (README, "The certificate store on
// Linux"). An open store holds an exclusive flock on the folder's lock file
// and a copy of its entries in memory; every change goes to disk first
// (temporary file, fsync, rename, fsync of the folder) and then to memory.
#include "certprop/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "certprop/cert_store_posix_entry.h"
#include "certprop/cert_store_posix_errors.h"
#include "certprop/cert_store_posix_x509.h"
#include "log/log.h"

namespace store {

namespace {

constexpr const char* kStoreFolders[] = {"pellomar", "MY", ".Default"};
constexpr char kLockName[] = ".lock";
constexpr char kTempPrefix[] = ".tmp-";
constexpr char kEntrySuffix[] = ".pem";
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

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

struct StoreState;

// A certificate context. The store's map holds one reference to each stored
// context; a stored context points back to its store until it is replaced or
// deleted.
struct Context {
    int refs = 1;
    std::string der;
    X509Ptr x509;
    std::string thumbprint;
    std::optional<KeyProvInfo> link;
    std::shared_ptr<StoreState> store;
};

struct StoreState {
    Fd folder;
    Fd lock;
    bool open = true;
    std::map<std::string, Context*> entries;  // by thumbprint, the enumeration order
    std::string path;                         // for log lines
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
    if (name.size() != 40 + std::strlen(kEntrySuffix) || !name.ends_with(kEntrySuffix)) {
        return false;
    }
    for (std::size_t i = 0; i < 40; ++i) {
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
    Fd fd(openat(state.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
        written = ::close(fd.get()) == 0;
        error = errno;
        fd = Fd();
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

Fd open_data_home(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    mkdir(path.c_str(), 0700);
    return Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The folder name inside parent, created 0700 when missing, never through a
// symbolic link, and refused unless it belongs to this user.
Fd open_store_folder(int parent, const char* name, const std::string& path)
{
    Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) {
        if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            log_printf(3, "open_my_store: cannot create the folder '%s': %s", path.c_str(), std::strerror(error));
            s_last_error = error_from_errno(error);
            return Fd();
        }
        fd = Fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            log_printf(3, "open_my_store: '%s' is a symbolic link or not a folder; the store is refused", path.c_str());
        } else {
            log_printf(3, "open_my_store: cannot open the folder '%s': %s", path.c_str(), std::strerror(error));
        }
        s_last_error = error_from_errno(error);
        return Fd();
    }
    struct stat status;
    if (fstat(fd.get(), &status) != 0) {
        const int error = errno;
        log_printf(3, "open_my_store: cannot read the folder '%s': %s", path.c_str(), std::strerror(error));
        s_last_error = error_from_errno(error);
        return Fd();
    }
    if (status.st_uid != geteuid()) {
        log_printf(3, "open_my_store: the folder '%s' belongs to user %u, not to this user (%u); the store is refused",
                   path.c_str(), static_cast<unsigned>(status.st_uid), static_cast<unsigned>(geteuid()));
        s_last_error = kErrorAccessDenied;
        return Fd();
    }
    return fd;
}

constexpr int kLockWaitMs = 5000;
constexpr int kLockPollMs = 10;

// The lock file, created 0600 when missing. A folder that cannot take it
// (read-only) still opens, without the lock: then no write can succeed, and
// reading whole renamed files needs none.
bool open_lock(StoreState& state)
{
    Fd fd(openat(state.folder.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno == EACCES || errno == EROFS)) {
        fd = Fd(openat(state.folder.get(), kLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid() && (errno == EACCES || errno == EROFS || errno == ENOENT)) {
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

// The bytes of a regular file of this user, at most kMaxEntryBytes; a reason
// when it is not one.
bool read_entry_file(int folder, const char* name, std::string* bytes, std::string* reason)
{
    Fd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    if (!fd.valid() || fstat(fd.get(), &status) != 0) {
        *reason = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
        *reason = "not a file of this user";
        return false;
    }
    if (status.st_size > kMaxEntryBytes) {
        *reason = "too large";
        return false;
    }
    bytes->resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t got = ::read(fd.get(), bytes->data() + done, bytes->size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            *reason = got == 0 ? "shorter than its size" : std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

Context* load_entry(StoreState& state, const std::shared_ptr<StoreState>& shared, const char* name)
{
    std::string bytes, reason;
    if (!read_entry_file(state.folder.get(), name, &bytes, &reason)) {
        log_printf(3, "open_my_store: skipping the entry '%s/%s': %s", state.path.c_str(), name, reason.c_str());
        return nullptr;
    }
    std::optional<StoreEntry> entry = parse_store_entry(bytes);
    X509Ptr x509 = entry ? decode_certificate(entry->der) : nullptr;
    if (!x509) {
        log_printf(3, "open_my_store: skipping the damaged entry '%s/%s'", state.path.c_str(), name);
        return nullptr;
    }
    auto* context = new Context{1, std::move(entry->der), std::move(x509), {}, std::move(entry->link), shared};
    context->thumbprint = sha1_thumbprint(context->der);
    if (entry_name(context->thumbprint) != name) {
        log_printf(3, "open_my_store: skipping the entry '%s/%s': its certificate has another thumbprint",
                   state.path.c_str(), name);
        delete context;
        return nullptr;
    }
    return context;
}

// Reads every entry; temporary files of this user are left-overs of a write
// that died (the lock is ours now) and go.
bool load_entries(const std::shared_ptr<StoreState>& state)
{
    DIR* listing = fdopendir(dup(state->folder.get()));
    if (listing == nullptr) {
        log_printf(3, "open_my_store: cannot list '%s': %s", state->path.c_str(), std::strerror(errno));
        s_last_error = error_from_errno(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* item = readdir(listing)) {
        names.emplace_back(item->d_name);
    }
    closedir(listing);
    for (const std::string& name : names) {
        if (name == "." || name == ".." || name == kLockName) {
            continue;
        }
        struct stat status;
        const bool ours = fstatat(state->folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(status.st_mode) && status.st_uid == geteuid();
        if (is_temp_name(name) && ours) {
            if (state->lock.valid()) {
                unlinkat(state->folder.get(), name.c_str(), 0);
            }
        } else if (is_entry_name(name)) {
            if (Context* context = load_entry(*state, state, name.c_str())) {
                state->entries.emplace(context->thumbprint, context);
            }
        } else {
            log_printf(3, "open_my_store: skipping the foreign file '%s/%s'", state->path.c_str(), name.c_str());
        }
    }
    return true;
}

StoreState* state_of(Store store)
{
    auto* handle = reinterpret_cast<StoreHandle*>(store);
    return handle != nullptr ? handle->state.get() : nullptr;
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
    Fd parent = open_data_home(state->path);
    if (!parent.valid()) {
        const int error = errno;
        log_printf(3, "open_my_store: cannot open the folder '%s': %s", state->path.c_str(), std::strerror(error));
        s_last_error = error_from_errno(error);
        return Store{};
    }
    for (const char* name : kStoreFolders) {
        state->path += '/';
        state->path += name;
        Fd folder = open_store_folder(parent.get(), name, state->path);
        if (!folder.valid()) {
            return Store{};
        }
        parent = std::move(folder);
    }
    state->folder = std::move(parent);
    if (!open_lock(*state) || !load_entries(state)) {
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
    StoreState& state = *handle->state;
    std::map<std::string, Context*> entries = std::move(state.entries);
    state.entries.clear();
    state.open = false;
    // Contexts still held elsewhere keep pointing here: changes through them
    // fail from now on.
    for (auto& [thumbprint, context] : entries) {
        release(context);
    }
    state.lock = Fd();
    state.folder = Fd();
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
    return context != nullptr ? x509_basic_constraints(context->x509.get(), record) : 0;
}

Cert add_certificate(Store store, Cert cert)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    StoreHandle* handle = reinterpret_cast<StoreHandle*>(store);
    Context* source = context_of(cert);
    if (handle == nullptr || source == nullptr) {
        fail(kErrorInvalidParameter);
        return Cert{};
    }
    StoreState& state = *handle->state;
    // CERT_STORE_ADD_REPLACE_EXISTING: the new copy carries the added
    // context's properties, none of the replaced one's.
    const std::uint32_t error =
        write_entry(state, entry_name(source->thumbprint), format_store_entry({source->der, source->link}));
    if (error != 0) {
        fail(error);
        return Cert{};
    }
    X509_up_ref(source->x509.get());
    auto* stored =
        new Context{2, source->der, X509Ptr(source->x509.get()), source->thumbprint, source->link, handle->state};
    Context*& slot = state.entries[source->thumbprint];
    if (slot != nullptr) {
        slot->store.reset();
        release(slot);
    }
    slot = stored;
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
        if (!state.open) {
            return fail(kErrorInvalidHandle);
        }
        const std::uint32_t error =
            write_entry(state, entry_name(context->thumbprint), format_store_entry({context->der, info}));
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

Cert enum_certificates(Store store, Cert previous)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    StoreState* state = state_of(store);
    Context* before = context_of(previous);
    Context* next = nullptr;
    if (state != nullptr) {
        const auto found = before != nullptr ? state->entries.upper_bound(before->thumbprint) : state->entries.begin();
        if (found != state->entries.end()) {
            next = found->second;
        }
    }
    release(before);
    if (next == nullptr) {
        fail(kCryptENotFound);
        return Cert{};
    }
    ++next->refs;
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
// reference, replaced, or removed by hand) succeeds, as in CryptoAPI.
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
        if (!state->open) {
            deleted = fail(kErrorInvalidHandle);
        } else if (unlinkat(state->folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            const int error = errno;
            log_printf(3, "cert_store: cannot delete '%s' in '%s': %s", name.c_str(), state->path.c_str(),
                       std::strerror(error));
            deleted = fail(error_from_errno(error));
        } else {
            fsync(state->folder.get());
            state->entries.erase(context->thumbprint);
            context->store.reset();
            release(context);  // the store's reference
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

std::string subject(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? x509_subject(context->x509.get()) : std::string();
}

std::string encoded(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? context->der : std::string();
}

std::string issuer(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? x509_issuer(context->x509.get()) : std::string();
}

std::string serial_number(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? x509_serial(context->x509.get()) : std::string();
}

std::string not_after(Cert cert)
{
    Context* context = context_of(cert);
    return context != nullptr ? x509_not_after(context->x509.get()) : std::string();
}

}  // namespace store
