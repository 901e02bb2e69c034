// The Linux part of the provider interface, over a PKCS#11 module loaded
// through p11-kit. The mapping of readers, containers, keys and errors is
// described in docs/propagation.md, "Tokens on Linux". Read-only sessions,
// public objects only, no login.

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certprop/csp.h"
#include "certprop/settings.h"
#include "certprop/slot_names.h"
#include "certprop/token_identity.h"
#include "log/log.h"
#include "platform/hex.h"

namespace csp {

namespace {

constexpr std::uint32_t kNteBadUid = 0x80090001;  // not a context
constexpr std::uint32_t kNteBadKey = 0x80090003;  // not a key
constexpr std::string_view kReaderPrefix = "\\\\.\\";
constexpr CK_ULONG kMaxCertificateLength = 0xFFFFFFFF;
constexpr std::uint32_t kNteNoMemory = 0x8009000E;

// Bounds on what a module reports, far above what any token holds: a module
// beyond them is faulty, and what it reports there is not read.
constexpr CK_ULONG kMaxSlots = 1024;
constexpr std::size_t kMaxObjects = 4096;        // objects one search finds
constexpr CK_ULONG kMaxAttributeLength = 65536;  // a label or an ID
constexpr int kSlotListTries = 3;                // while the count keeps growing
constexpr CK_ULONG kFindBatch = 64;

thread_local std::uint32_t t_last_error = 0;

template <typename T>
T fail(std::uint32_t error, T result)
{
    t_last_error = error;
    return result;
}

// The error a failed PKCS#11 call leaves.
std::uint32_t error_of(CK_RV rv)
{
    switch (rv) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
        return kScardNoSmartcard;
    default:
        return kNteFail;
    }
}

// Modules live until the process ends: the list of every module that p11-kit
// knows, loaded at the first use of a module name, and the modules loaded by
// path. Each is initialised once.
//
// Modules are loaded unmanaged, so that C_Initialize gets no arguments: no
// locking callbacks, as the program calls a module from one thread at a time.
// A module that is handed p11-kit's locks can hang on its own lock: OpenSC
// 0.23 does when a card leaves in the middle of a read.
std::mutex s_modules_lock;
CK_FUNCTION_LIST** s_configured = nullptr;
std::map<std::string, CK_FUNCTION_LIST*, std::less<>> s_modules;

CK_FUNCTION_LIST* find_module(const char* provider)
{
    std::lock_guard lock(s_modules_lock);
    std::string_view name = provider ? provider : "";
    if (auto loaded = s_modules.find(name); loaded != s_modules.end()) {
        return loaded->second;
    }
    CK_FUNCTION_LIST* module = nullptr;
    if (name.find('/') != std::string_view::npos) {
        module = p11_kit_module_load(provider, P11_KIT_MODULE_UNMANAGED);
        if (!module) {
            return fail(kNteProvDllNotFound, nullptr);
        }
    } else {
        if (name.empty()) {
            return fail(kNteKeysetNotDef, nullptr);
        }
        if (!s_configured) {
            s_configured = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
        }
        module = s_configured ? p11_kit_module_for_name(s_configured, provider) : nullptr;
        if (!module) {
            return fail(kNteKeysetNotDef, nullptr);
        }
    }
    CK_RV rv = p11_kit_module_initialize(module);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // A module of the list stays with the list; one loaded by path is
        // given back, to be loaded anew at the next try.
        if (name.find('/') != std::string_view::npos) {
            p11_kit_module_release(module);
        }
        return fail(kNteFail, nullptr);
    }
    s_modules.emplace(name, module);
    return module;
}

std::string trimmed(const unsigned char* field, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(std::string_view(" \0", 2)) + 1);
    return text;
}

std::string lower_hex(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

// A read-only session, closed by its owner.
class Session {
public:
    Session(CK_FUNCTION_LIST* module, CK_SESSION_HANDLE handle) : module_(module), handle_(handle) {}
    ~Session() { module_->C_CloseSession(handle_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_FUNCTION_LIST* module() const { return module_; }
    CK_SESSION_HANDLE handle() const { return handle_; }

    // An attribute's bytes; nullopt when the object lacks it or the read fails.
    std::optional<std::string> bytes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (module_->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            return std::nullopt;
        }
        if (attribute.ulValueLen > kMaxAttributeLength) {
            log_printf(3,
                       "C_GetAttributeValue: attribute 0x%lX of object %lu has %lu bytes, more than the %lu read: "
                       "taken as missing",
                       type, object, attribute.ulValueLen, kMaxAttributeLength);
            return std::nullopt;
        }
        std::string value(attribute.ulValueLen, '\0');
        attribute.pValue = value.data();
        if (module_->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen > value.size()) {
            return std::nullopt;
        }
        value.resize(attribute.ulValueLen);
        return value;
    }

    template <typename T>
    std::optional<T> scalar(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        T value{};
        CK_ATTRIBUTE attribute{type, &value, sizeof value};
        if (module_->C_GetAttributeValue(handle_, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen != sizeof value) {
            return std::nullopt;
        }
        return value;
    }

    bool flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        return scalar<CK_BBOOL>(object, type).value_or(CK_FALSE) == CK_TRUE;
    }

private:
    CK_FUNCTION_LIST* module_;
    CK_SESSION_HANDLE handle_;
};

struct Container {
    std::shared_ptr<Session> session;
    std::string id;
    std::string name;
    std::optional<std::string> key_label;   // of the first public key
    std::optional<std::string> cert_label;  // of the first certificate
    bool key_seen = false;
    std::optional<CK_OBJECT_HANDLE> exchange;
    std::optional<CK_OBJECT_HANDLE> signature;
    std::optional<CK_OBJECT_HANDLE> certificate;
};

// What one listing found of a reader: its containers, with the sessions
// that they hold. The enumeration's context owns it, and while it lives the
// acquires of the containers that it names take them from here instead of
// opening the reader again; it ends with that context, so that a later
// connect reads the token anew.
struct ReaderView {
    CK_FUNCTION_LIST* module = nullptr;
    std::string reader;
    bool listing_failed = false;  // the containers could not be listed
    std::vector<Container> containers;
    std::map<std::string, std::size_t, std::less<>> by_name;  // the first container of each name
};

std::mutex s_view_lock;
std::weak_ptr<const ReaderView> s_current_view;  // of the last listing

// What a context holds: the container it names, and the containers of its
// slots as they were when it was acquired (a context for a container lists
// them at its first enumeration).
struct ContextState {
    CK_FUNCTION_LIST* module = nullptr;
    std::string reader;
    std::optional<Container> selected;
    std::shared_ptr<const ReaderView> view;
    std::size_t next = 0;  // enumeration position
};

struct KeyState {
    std::shared_ptr<Session> session;
    CK_OBJECT_HANDLE key;
    std::optional<CK_OBJECT_HANDLE> certificate;
};

// An object's label as a container name: nullopt when it has none, or one
// that cannot be a name (empty, or with a NUL byte).
std::optional<std::string> name_label(const Session& session, CK_OBJECT_HANDLE object)
{
    auto label = session.bytes(object, CKA_LABEL);
    if (!label || label->empty() || label->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return label;
}

// How an object search ended: with its objects, failed, or with more objects
// than any token holds (a search that does not end, for one).
enum class Search { found, failed, too_many };

// The objects that match the template, in the order of C_FindObjects.
Search find_objects(const Session& session, CK_ATTRIBUTE* templ, CK_ULONG count, std::vector<CK_OBJECT_HANDLE>& objects)
{
    CK_FUNCTION_LIST* module = session.module();
    if (module->C_FindObjectsInit(session.handle(), templ, count) != CKR_OK) {
        return Search::failed;
    }
    Search result = Search::found;
    for (;;) {
        CK_OBJECT_HANDLE batch[kFindBatch];
        CK_ULONG found = 0;
        if (module->C_FindObjects(session.handle(), batch, kFindBatch, &found) != CKR_OK || found > kFindBatch) {
            result = Search::failed;
            break;
        }
        if (found == 0) {
            break;
        }
        if (objects.size() + found > kMaxObjects) {
            log_printf(3, "C_FindObjects: the search finds more than %zu objects: the slot is skipped", kMaxObjects);
            result = Search::too_many;
            break;
        }
        objects.insert(objects.end(), batch, batch + found);
    }
    module->C_FindObjectsFinal(session.handle());
    return result;
}

// Adds the public containers among the session's objects that match the
// template, in the order of C_FindObjects; none when the search does not end
// with its objects.
Search list_containers(const std::shared_ptr<Session>& session, CK_ATTRIBUTE* templ, CK_ULONG count,
                       std::vector<Container>& containers)
{
    std::vector<CK_OBJECT_HANDLE> objects;
    if (Search result = find_objects(*session, templ, count, objects); result != Search::found) {
        return result;
    }
    std::size_t first = containers.size();
    std::map<std::string, std::size_t, std::less<>> by_id;  // of this session's containers
    for (CK_OBJECT_HANDLE object : objects) {
        auto object_class = session->scalar<CK_OBJECT_CLASS>(object, CKA_CLASS);
        bool key = object_class == CKO_PUBLIC_KEY;
        if (!key && !(object_class == CKO_CERTIFICATE &&
                      session->scalar<CK_CERTIFICATE_TYPE>(object, CKA_CERTIFICATE_TYPE) == CKC_X_509)) {
            continue;
        }
        if (session->flag(object, CKA_PRIVATE)) {
            continue;
        }
        auto id = session->bytes(object, CKA_ID);
        if (!id || id->empty()) {
            continue;  // an object without an ID belongs to no container
        }
        auto [index, added] = by_id.emplace(*id, containers.size());
        if (added) {
            Container container;
            container.session = session;
            container.id = *id;
            containers.push_back(std::move(container));
        }
        Container& container = containers[index->second];
        if (!key) {
            if (!container.certificate) {
                container.certificate = object;
                container.cert_label = name_label(*session, object);
            }
            continue;
        }
        if (!container.key_seen) {
            container.key_seen = true;
            container.key_label = name_label(*session, object);
        }
        if (!container.exchange && (session->flag(object, CKA_ENCRYPT) || session->flag(object, CKA_WRAP))) {
            container.exchange = object;
        }
        if (!container.signature && session->flag(object, CKA_VERIFY)) {
            container.signature = object;
        }
    }
    for (auto container = containers.begin() + first; container != containers.end(); ++container) {
        container->name = container->key_label    ? *container->key_label
                          : container->cert_label ? *container->cert_label
                                                  : lower_hex(container->id);
    }
    return Search::found;
}

std::vector<CK_SLOT_ID> slot_list(CK_FUNCTION_LIST* module, CK_RV& rv)
{
    std::vector<CK_SLOT_ID> slots;
    for (int tries = 0; tries < kSlotListTries; ++tries) {
        CK_ULONG count = 0;
        rv = module->C_GetSlotList(CK_FALSE, nullptr, &count);
        if (rv != CKR_OK) {
            return {};
        }
        if (count > kMaxSlots) {
            log_printf(3, "C_GetSlotList: the module reports %lu slots, more than the %lu read: no slot is read", count,
                       kMaxSlots);
            rv = CKR_GENERAL_ERROR;
            return {};
        }
        slots.resize(count);
        rv = module->C_GetSlotList(CK_FALSE, slots.data(), &count);
        if (rv == CKR_OK) {
            slots.resize(std::min<CK_ULONG>(count, slots.size()));
            return slots;
        }
        if (rv != CKR_BUFFER_TOO_SMALL) {
            return {};
        }
    }
    return {};
}

// PC/SC's reader list as the device watch last read it.
std::vector<std::string> pcsc_readers()
{
    std::vector<std::string> readers;
    for (const char* name = certprop::reader_name(); *name != '\0'; name += readers.back().size() + 1) {
        readers.emplace_back(name);
    }
    return readers;
}

// The slots with a token that the reader name selects (all of them for an
// The slots that the reader name selects (all of them for an empty name;
// docs/propagation.md, "Tokens on Linux"), with their names; rv is the slot
// list's error.
struct ReaderSlots {
    std::vector<CK_SLOT_ID> listed;
    std::vector<SlotName> names;
    SlotChoice choice;
};

ReaderSlots reader_slots(CK_FUNCTION_LIST* module, std::string_view reader, CK_RV& rv)
{
    ReaderSlots found;
    std::vector<CK_SLOT_ID> slots = slot_list(module, rv);
    if (rv != CKR_OK) {
        return found;
    }
    std::vector<CK_SLOT_ID>& listed = found.listed;
    std::vector<SlotName>& names = found.names;
    for (CK_SLOT_ID slot : slots) {
        CK_SLOT_INFO slot_info{};
        if (module->C_GetSlotInfo(slot, &slot_info) != CKR_OK) {
            continue;
        }
        SlotName name{trimmed(slot_info.slotDescription, sizeof slot_info.slotDescription), std::nullopt};
        CK_TOKEN_INFO token_info{};
        if ((slot_info.flags & CKF_TOKEN_PRESENT) && module->C_GetTokenInfo(slot, &token_info) == CKR_OK) {
            name.label = trimmed(token_info.label, sizeof token_info.label);
        }
        listed.push_back(slot);
        names.push_back(std::move(name));
    }
    found.choice = choose_slots(names, reader, pcsc_readers());
    if (found.choice.ambiguous) {
        log_printf(3,
                   "C_GetSlotInfo: the slots described as '%s' cannot be told apart for reader '%.*s' (other readers "
                   "share the shortened name): none is taken",
                   found.choice.ambiguous->c_str(), static_cast<int>(reader.size()), reader.data());
    }
    return found;
}

// The slots with a token that the reader name selects, as open sessions; 0
// or the error that stops the acquire.
std::uint32_t open_reader(CK_FUNCTION_LIST* module, std::string_view reader,
                          std::vector<std::shared_ptr<Session>>& sessions)
{
    CK_RV rv = CKR_OK;
    const ReaderSlots found = reader_slots(module, reader, rv);
    if (rv != CKR_OK) {
        return error_of(rv);
    }
    if (!found.choice.reader_known) {
        return kScardUnknownReader;
    }
    for (std::size_t index : found.choice.slots) {
        if (!found.names[index].label) {
            continue;
        }
        CK_SESSION_HANDLE handle = 0;
        rv = module->C_OpenSession(found.listed[index], CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
        if (rv == CKR_OK) {
            sessions.push_back(std::make_shared<Session>(module, handle));
        } else if (rv != CKR_TOKEN_NOT_PRESENT && rv != CKR_DEVICE_REMOVED) {
            return kNteFail;
        }
    }
    return sessions.empty() ? kScardNoSmartcard : 0;
}

// "\\.\<reader>\<name>" split into reader and name; anything else is a bare
// name on every reader.
void split_container(std::string_view full, std::string_view& reader, std::string_view& name)
{
    reader = {};
    name = full;
    if (!full.starts_with(kReaderPrefix)) {
        return;
    }
    std::string_view rest = full.substr(kReaderPrefix.size());
    std::size_t slash = rest.find('\\');
    reader = rest.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
}

// Lists the containers of the state's reader, as the reader's current view.
std::uint32_t snapshot(ContextState& state)
{
    std::vector<std::shared_ptr<Session>> sessions;
    if (std::uint32_t error = open_reader(state.module, state.reader, sessions)) {
        return error;
    }
    auto view = std::make_shared<ReaderView>();
    view->module = state.module;
    view->reader = state.reader;
    for (const auto& session : sessions) {
        if (list_containers(session, nullptr, 0, view->containers) == Search::failed) {
            view->listing_failed = true;
        }
    }
    for (std::size_t i = 0; i < view->containers.size(); ++i) {
        view->by_name.emplace(view->containers[i].name, i);
    }
    std::lock_guard lock(s_view_lock);
    s_current_view = view;
    state.view = std::move(view);
    return 0;
}

// The named container as the live listing of the state's reader found it;
// nullopt when no listing of the reader lives (or it failed).
std::optional<std::uint32_t> select_listed(ContextState& state, std::string_view name)
{
    std::shared_ptr<const ReaderView> view;
    {
        std::lock_guard lock(s_view_lock);
        view = s_current_view.lock();
    }
    if (!view || view->module != state.module || view->reader != state.reader || view->listing_failed) {
        return std::nullopt;
    }
    auto found = view->by_name.find(name);
    if (found == view->by_name.end()) {
        return kNteBadKeyset;
    }
    state.selected = view->containers[found->second];
    return 0;
}

std::optional<std::string> from_lower_hex(std::string_view text)
{
    std::string bytes;
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = platform::lower_hex_digit(text[i]);
        int low = platform::lower_hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high << 4 | low);
    }
    return bytes;
}

// Finds the named container in the state's reader. Only the containers that
// can bear the name are read: those with an object labelled so, and the one
// whose ID the name spells in hex.
std::uint32_t select(ContextState& state, std::string_view name)
{
    if (std::optional<std::uint32_t> listed = select_listed(state, name)) {
        return *listed;
    }
    std::vector<std::shared_ptr<Session>> sessions;
    if (std::uint32_t error = open_reader(state.module, state.reader, sessions)) {
        return error;
    }
    for (const auto& session : sessions) {
        std::string label(name);
        CK_ATTRIBUTE by_label{CKA_LABEL, label.data(), label.size()};
        std::vector<CK_OBJECT_HANDLE> labelled;
        if (Search result = find_objects(*session, &by_label, 1, labelled); result != Search::found) {
            if (result == Search::too_many) {
                continue;
            }
            return kNteFail;
        }
        std::vector<std::string> ids;
        for (CK_OBJECT_HANDLE object : labelled) {
            if (auto id = session->bytes(object, CKA_ID); id && !id->empty()) {
                ids.push_back(*id);
            }
        }
        if (auto id = from_lower_hex(name); id && !id->empty()) {
            ids.push_back(*id);
        }
        for (std::string& id : ids) {
            CK_ATTRIBUTE by_id{CKA_ID, id.data(), id.size()};
            std::vector<Container> found;
            if (Search result = list_containers(session, &by_id, 1, found); result != Search::found) {
                if (result == Search::too_many) {
                    break;
                }
                return kNteFail;
            }
            if (!found.empty() && found.front().name == name) {
                state.selected = std::move(found.front());
                return 0;
            }
        }
    }
    return kNteBadKeyset;
}

// A context for the reader, and for the named container in it when name is
// not empty; 0 or the error.
std::uint32_t open_context(CK_FUNCTION_LIST* module, std::string_view reader, std::string_view name,
                           ContextState& state)
{
    state.module = module;
    state.reader = reader;
    return name.empty() ? snapshot(state) : select(state, name);
}

ContextState* context_state(Context context)
{
    return reinterpret_cast<ContextState*>(context);
}

KeyState* key_state(Key key)
{
    return reinterpret_cast<KeyState*>(key);
}

}  // namespace

Context acquire_context(const char* container, const char* provider, std::uint32_t, std::uint32_t flags)
try {
    if (flags & ~kVerifyContextSilent) {
        return fail(kNteBadFlags, Context{});
    }
    CK_FUNCTION_LIST* module = find_module(provider);
    if (!module) {
        return Context{};
    }
    std::string_view full = container ? container : "";
    std::string_view reader;
    std::string_view name;
    split_container(full, reader, name);

    auto state = std::make_unique<ContextState>();
    std::uint32_t error = open_context(module, reader, name, *state);
    // A name taken unchanged from the enumeration may look like a full name;
    // then it is also looked for as a bare name on every reader.
    if (error && !name.empty() && full != name) {
        auto everywhere = std::make_unique<ContextState>();
        if (open_context(module, {}, full, *everywhere) == 0) {
            state = std::move(everywhere);
            error = 0;
        }
    }
    if (error) {
        return fail(error, Context{});
    }
    return Context(reinterpret_cast<std::uintptr_t>(state.release()));
} catch (const std::bad_alloc&) {
    return fail(kNteNoMemory, Context{});
}

bool release_context(Context context, std::uint32_t flags)
{
    if (context == Context{}) {
        return fail(kNteBadUid, false);
    }
    // Released whatever the flags, as CryptReleaseContext does.
    delete context_state(context);
    if (flags != 0) {
        return fail(kNteBadFlags, false);
    }
    return true;
}

bool enum_containers(Context context, unsigned char* buffer, std::uint32_t* length, std::uint32_t flags)
try {
    ContextState* state = context_state(context);
    if (!state) {
        return fail(kNteBadUid, false);
    }
    if ((flags & ~kEnumFirst) || !length) {
        return fail(kNteBadFlags, false);
    }
    if (!state->view) {
        if (std::uint32_t error = snapshot(*state)) {
            return fail(error, false);
        }
    }
    const std::vector<Container>& containers = state->view->containers;
    if (state->view->listing_failed) {
        return fail(kNteFail, false);
    }
    if (flags & kEnumFirst) {
        state->next = 0;
    }
    if (state->next >= containers.size()) {
        return fail(kErrorNoMoreItems, false);
    }
    const std::string& name = containers[state->next].name;
    std::uint32_t needed = static_cast<std::uint32_t>(name.size() + 1);
    if (!buffer) {
        *length = needed;
        return true;
    }
    if (*length < needed) {
        *length = needed;
        return fail(kErrorMoreData, false);
    }
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *length = needed;
    ++state->next;
    return true;
} catch (const std::bad_alloc&) {
    return fail(kNteNoMemory, false);
}

Key get_user_key(Context context, std::uint32_t key_spec)
try {
    ContextState* state = context_state(context);
    if (!state) {
        return fail(kNteBadUid, Key{});
    }
    const std::optional<Container>& container = state->selected;
    if (!container) {
        return fail(kNteNoKey, Key{});
    }
    std::optional<CK_OBJECT_HANDLE> key;
    if (key_spec == kAtKeyExchange) {
        key = container->exchange;
    } else if (key_spec == kAtSignature) {
        key = container->signature;
    }
    if (!key) {
        return fail(kNteNoKey, Key{});
    }
    auto* owned = new KeyState{container->session, *key, container->certificate};
    return Key(reinterpret_cast<std::uintptr_t>(owned));
} catch (const std::bad_alloc&) {
    return fail(kNteNoMemory, Key{});
}

bool destroy_key(Key key)
{
    if (key == Key{}) {
        return fail(kNteBadKey, false);
    }
    delete key_state(key);
    return true;
}

bool get_key_certificate(Key key, unsigned char* buffer, std::uint32_t* length)
{
    KeyState* state = key_state(key);
    if (!state) {
        return fail(kNteBadKey, false);
    }
    if (!length) {
        return fail(kNteFail, false);
    }
    if (!state->certificate) {
        return fail(kScardNoSuchCertificate, false);
    }
    Session& session = *state->session;
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    CK_RV rv = session.module()->C_GetAttributeValue(session.handle(), *state->certificate, &value, 1);
    if (rv != CKR_OK) {
        return fail(error_of(rv), false);
    }
    if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > kMaxCertificateLength) {
        return fail(kNteFail, false);
    }
    auto needed = static_cast<std::uint32_t>(value.ulValueLen);
    if (!buffer) {
        *length = needed;
        return true;
    }
    if (*length < needed) {
        *length = needed;
        return fail(kErrorMoreData, false);
    }
    value.pValue = buffer;
    value.ulValueLen = *length;
    rv = session.module()->C_GetAttributeValue(session.handle(), *state->certificate, &value, 1);
    if (rv != CKR_OK) {
        return fail(error_of(rv), false);
    }
    if (value.ulValueLen > *length) {
        return fail(kNteFail, false);
    }
    *length = static_cast<std::uint32_t>(value.ulValueLen);
    return true;
}

std::optional<TokenIdentity> connected_token()
try {
    CK_FUNCTION_LIST* module = find_module(certprop::csp_name().c_str());
    if (!module) {
        return std::nullopt;
    }
    CK_RV rv = CKR_OK;
    const ReaderSlots found = reader_slots(module, certprop::reader_name(), rv);
    for (std::size_t index : found.choice.slots) {
        CK_TOKEN_INFO info{};
        if (!found.names[index].label || module->C_GetTokenInfo(found.listed[index], &info) != CKR_OK) {
            continue;
        }
        TokenIdentity token;
        const std::unique_ptr<char, decltype(&std::free)> file(p11_kit_module_get_filename(module), &std::free);
        token.module_file = file ? file.get() : "";
        token.label = trimmed(info.label, sizeof info.label);
        token.manufacturer = trimmed(info.manufacturerID, sizeof info.manufacturerID);
        token.model = trimmed(info.model, sizeof info.model);
        token.serial = trimmed(info.serialNumber, sizeof info.serialNumber);
        return token;
    }
    return std::nullopt;
} catch (const std::bad_alloc&) {
    return std::nullopt;
}

std::uint32_t last_error()
{
    return t_last_error;
}

std::uint32_t key_value(Key key)
{
    KeyState* state = key_state(key);
    return state ? static_cast<std::uint32_t>(state->key) : 0;
}

}  // namespace csp
