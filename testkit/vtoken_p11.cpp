// The kit's PKCS#11 module for Linux: the token of the state file named by
// VSCARD_STATE, read anew at every C_GetSlotList and C_OpenSession. One slot
// per kit reader (description: the reader name); the token (label: the
// reader name) sits in the first reader's slot while its card is present or
// in use. Container N of the token gives CKA_ID = N (big-endian, as few bytes
// as it takes), a public key object per key and one X.509 certificate object
// holding the exchange key's certificate, else the signature key's. Read-only
// and public: no login, no write, no cryptography.

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "testkit/vscard_state.h"

namespace {

constexpr CK_ULONG kHugeLength = 0xFFFFFFFF;
// The shift needs a CK_ULONG wider than 40 bits, as on 64-bit Linux.
constexpr CK_ULONG kBeyondAnyToken = CK_ULONG{1} << 40;  // token_huge
// What the length query answers for a certificate whose read fails.
constexpr CK_ULONG kReadFailLength = 1024;

// One PKCS#11 object, kept as raw bytes per attribute type. Searches compare these bytes and
// attribute reads copy them, so a value must be stored with exactly the width that callers expect.
struct Object {
    std::size_t container = 0;  // index into Token::containers
    std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
    vscard::TokenKey::Cert value_fault = vscard::TokenKey::Cert::bytes;  // of CKA_VALUE
};

// A session works on its own copy of the token, taken when it was opened. Later edits of the state
// file, even removal of the card, change neither its objects nor their handles.
struct Session {
    CK_SLOT_ID slot = 0;
    vscard::Token token;
    std::vector<Object> objects;                         // handle = index + 1
    std::set<std::size_t> containers_read;               // containers whose delay was paid
    // No value means that no search is active. An empty vector is a search that has run out but
    // must still be ended by C_FindObjectsFinal.
    std::optional<std::vector<CK_OBJECT_HANDLE>> found;  // an active search
};

// Guards the variables below. Entry points take it once, and the helpers they call expect it to be
// held, as the mutex is not recursive.
std::mutex s_lock;
bool s_initialized = false;
vscard::KitState s_state;
std::map<CK_SESSION_HANDLE, Session> s_sessions;
// Starts at 1 because 0 is the invalid handle in PKCS#11. vt_finalize does not reset it, so a
// handle from before a finalize does not name a session opened later.
CK_SESSION_HANDLE s_next_session = 1;

// Call with s_lock held. Without the variable, or when the file cannot be read, the last state
// stays in use.
void refresh_state()
{
    if (const char* path = std::getenv("VSCARD_STATE")) {
        vscard::read_state(path, s_state);
    }
}

// Called before the module's lock is taken, as a call that hangs elsewhere.
void hang_while(vscard::Token::Hang call)
{
    if (const char* path = std::getenv("VSCARD_STATE")) {
        vscard::hang_while(path, call);
    }
}

// Answers from the last refresh and does not read the file itself.
bool token_present()
{
    return s_state.card_in(0) != vscard::CardState::absent;
}

// PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminator. "vtoken"
// in the 16-byte model field is followed by 10 blanks; a longer text is cut at the field's end.
void pad(unsigned char* field, std::size_t size, const std::string& text)
{
    std::memset(field, ' ', size);
    std::copy_n(text.data(), std::min(size, text.size()), field);
}

// Gives the value's bytes in the machine's own order. The type decides the length, so callers name
// it where a plain constant might have another width; a search template with a different length
// would not match.
template <typename T>
std::string raw(T value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string boolean(bool value)
{
    return raw<CK_BBOOL>(value ? CK_TRUE : CK_FALSE);
}

// Puts each lower byte behind the higher ones: 258 first gives 02, then 01 in front of it, so the
// ID is 01 02. Zero would give an empty ID, but the caller counts from 1.
std::string container_id(std::size_t number)
{
    std::string id;
    for (; number != 0; number >>= 8) {
        id.insert(id.begin(), static_cast<char>(number & 0xFF));
    }
    return id;
}

// The order of this list fixes the object handles. A container adds its exchange key, its
// signature key and then its certificate: if the first container has all three, they get handles 1
// to 3 and the next container starts at 4.
std::vector<Object> token_objects(const vscard::Token& token)
{
    std::vector<Object> objects;
    for (std::size_t i = 0; i < token.containers.size(); ++i) {
        const vscard::TokenContainer& container = token.containers[i];
        auto common = [&](CK_OBJECT_CLASS object_class) {
            Object object;
            object.container = i;
            object.attributes = {{CKA_CLASS, raw(object_class)}, {CKA_TOKEN, boolean(true)},
                                 {CKA_PRIVATE, boolean(false)},  {CKA_MODIFIABLE, boolean(false)},
                                 {CKA_ID, container_id(i + 1)},  {CKA_LABEL, container.name}};
            return object;
        };
        // The loop goes over pointers to the container's own members, so the comparisons below can
        // tell by address which of the two keys this is.
        for (const auto* key : {&container.exchange, &container.signature}) {
            if (!*key) {
                continue;
            }
            Object object = common(CKO_PUBLIC_KEY);
            object.attributes[CKA_KEY_TYPE] = raw<CK_KEY_TYPE>(CKK_RSA);
            object.attributes[CKA_ENCRYPT] = boolean(key == &container.exchange);
            object.attributes[CKA_VERIFY] = boolean(key == &container.signature);
            object.attributes[CKA_WRAP] = boolean(false);
            objects.push_back(std::move(object));
        }
        // The signature key counts only when there is no exchange key at all. An exchange key set
        // to nocert therefore leaves the container without a certificate object, even if the
        // signature key has one.
        const auto& key = container.exchange ? container.exchange : container.signature;
        if (!key || key->cert == vscard::TokenKey::Cert::none) {
            continue;
        }
        Object object = common(CKO_CERTIFICATE);
        object.attributes[CKA_CERTIFICATE_TYPE] = raw<CK_CERTIFICATE_TYPE>(CKC_X_509);
        // For readfail and huge the bytes are empty, yet the object exists and can be found. The
        // fault shows only when the value or its length is read.
        object.attributes[CKA_VALUE] = key->bytes;
        object.value_fault = key->cert;
        objects.push_back(std::move(object));
    }
    return objects;
}

// Under s_lock: the session of the handle, or the status that refuses the
// call (the module is not initialized, there is no such session).
CK_RV find_session(CK_SESSION_HANDLE handle, Session** session)
{
    // The session pointer handed out points into the map, so it may be used only while the lock is
    // held and the session is not closed.
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    auto found = s_sessions.find(handle);
    if (found == s_sessions.end()) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    *session = &found->second;
    return CKR_OK;
}

// Under s_lock: CKR_OK when the module is initialized and the slot is one of
// its readers.
CK_RV check_slot(CK_SLOT_ID slot)
{
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Compares with the readers of the last refresh. After CKR_OK the slot can index
    // s_state.readers under the same lock.
    return slot < s_state.readers.size() ? CKR_OK : CKR_SLOT_ID_INVALID;
}

// The length of an attribute's value, with the faults of CKA_VALUE and
// token_huge.
CK_ULONG value_length(const Session& session, const Object& object, const std::string& value, CK_ATTRIBUTE_TYPE type)
{
    // Tested first, so token_huge overrides the faults of single keys. It affects only the label,
    // the ID and the certificate value; other attributes keep their true length.
    if (session.token.huge == vscard::Token::Huge::attributes &&
        (type == CKA_LABEL || type == CKA_ID || type == CKA_VALUE)) {
        return kBeyondAnyToken;
    }
    if (type == CKA_VALUE && object.value_fault == vscard::TokenKey::Cert::huge) {
        return kHugeLength;
    }
    if (type == CKA_VALUE && object.value_fault == vscard::TokenKey::Cert::read_fails) {
        return kReadFailLength;
    }
    return value.size();
}

CK_RV vt_initialize(void* args)
{
    auto* init = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    // The standard requires the reserved pointer to be null. The other arguments are not looked
    // at, as the module locks with its own mutex.
    if (init && init->pReserved) {
        return CKR_ARGUMENTS_BAD;
    }
    hang_while(vscard::Token::Hang::initialize);
    std::lock_guard lock(s_lock);
    // Tested after the possible hang. Of two threads that waited there, the first to get the lock
    // initializes and the other gets this status.
    if (s_initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    s_initialized = true;
    refresh_state();
    return CKR_OK;
}

CK_RV vt_finalize(void* reserved)
{
    if (reserved) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Open sessions end here together with their searches.
    s_sessions.clear();
    s_initialized = false;
    return CKR_OK;
}

CK_RV vt_get_info(CK_INFO* info)
{
    if (!info) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *info = {};
    // The version of the PKCS#11 interface, 2.40; it matches the one in the function list.
    info->cryptokiVersion = {2, 40};
    pad(info->manufacturerID, sizeof info->manufacturerID, "pellomar testkit");
    pad(info->libraryDescription, sizeof info->libraryDescription, "virtual token");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV vt_get_slot_list(CK_BBOOL token_only, CK_SLOT_ID* slots, CK_ULONG* count)
{
    if (!count) {
        return CKR_ARGUMENTS_BAD;
    }
    // Comes before the lock so that calls on other threads can go on during the hang.
    hang_while(vscard::Token::Hang::slot_list);
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Both the length query and the call that fetches the list read the file anew. If readers were
    // added in between, the second call reports a buffer that is too small along with the new
    // count.
    refresh_state();
    // Only the count is claimed: no slot ID is written, whatever buffer was passed.
    if (s_state.token.huge == vscard::Token::Huge::slots) {
        // Must be worked out before the next line overwrites the caller's count.
        const bool too_small = slots && *count < kBeyondAnyToken;
        *count = kBeyondAnyToken;
        return too_small ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID id = 0; id < s_state.readers.size(); ++id) {
        // Only slot 0 can hold a token, so a list limited to tokens has at most one entry.
        if (!token_only || (id == 0 && token_present())) {
            ids.push_back(id);
        }
    }
    // The needed count is stored even on failure, so the caller can enlarge its buffer and try
    // again.
    if (slots && *count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    *count = ids.size();
    if (slots) {
        std::copy(ids.begin(), ids.end(), slots);
    }
    return CKR_OK;
}

// Does not refresh the state, so name and token flag agree with the slot list last returned,
// unless a session was opened since.
CK_RV vt_get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO* info)
{
    if (!info) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    // Also keeps the index into readers below within range.
    if (const CK_RV refused = check_slot(slot); refused != CKR_OK) {
        return refused;
    }
    *info = {};
    pad(info->slotDescription, sizeof info->slotDescription, s_state.readers[slot]);
    pad(info->manufacturerID, sizeof info->manufacturerID, "pellomar testkit");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot == 0 && token_present() ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV vt_get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    if (!info) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    if (const CK_RV refused = check_slot(slot); refused != CKR_OK) {
        return refused;
    }
    // A valid reader without a token gets its own status, unlike a slot number beyond the readers.
    if (slot != 0 || !token_present()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    *info = {};
    pad(info->label, sizeof info->label, s_state.readers[slot]);
    pad(info->manufacturerID, sizeof info->manufacturerID, "pellomar testkit");
    pad(info->model, sizeof info->model, "vtoken");
    pad(info->serialNumber, sizeof info->serialNumber, "1");
    // Write protection fits the refusal of read-write sessions in vt_open_session. The login flag
    // is absent, so callers need no PIN to search.
    info->flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = 0;
    info->ulMaxPinLen = 0;
    // This constant is the standard's way to say that no figure is given.
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
}

CK_RV vt_open_session(CK_SLOT_ID slot, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE* handle)
{
    if (!handle) {
        return CKR_ARGUMENTS_BAD;
    }
    // PKCS#11 requires this flag on every open; it remains from a time when parallel sessions
    // existed.
    if (!(flags & CKF_SERIAL_SESSION)) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (flags & CKF_RW_SESSION) {
        return CKR_TOKEN_WRITE_PROTECTED;
    }
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // Refreshed before the slot and card are checked, so a card inserted since the last slot list
    // is seen. The range is checked afterwards because the refresh may change the number of
    // readers.
    refresh_state();
    if (slot >= s_state.readers.size()) {
        return CKR_SLOT_ID_INVALID;
    }
    if (slot != 0 || !token_present()) {
        return CKR_TOKEN_NOT_PRESENT;
    }
    Session session;
    session.slot = slot;
    // The copy keeps this session steady when a later refresh replaces s_state.
    session.token = s_state.token;
    session.objects = token_objects(session.token);
    *handle = s_next_session++;
    s_sessions.emplace(*handle, std::move(session));
    return CKR_OK;
}

CK_RV vt_close_session(CK_SESSION_HANDLE handle)
{
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // erase returns how many entries it removed, 0 or 1, so closing a handle twice gives the
    // invalid-handle status.
    return s_sessions.erase(handle) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV vt_close_all_sessions(CK_SLOT_ID slot)
{
    std::lock_guard lock(s_lock);
    if (!s_initialized) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The slot itself is not checked; one without sessions closes nothing and still succeeds.
    std::erase_if(s_sessions, [slot](const auto& entry) { return entry.second.slot == slot; });
    return CKR_OK;
}

// Does the whole search at once and stores the matching handles in the session. vt_find_objects
// then only hands them out in portions, until vt_find_objects_final ends the search.
CK_RV vt_find_objects_init(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    if (!templ && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    Session* session = nullptr;
    if (const CK_RV refused = find_session(handle, &session); refused != CKR_OK) {
        return refused;
    }
    if (session->found) {
        return CKR_OPERATION_ACTIVE;
    }
    // The failure comes before a search is stored, so none is active afterwards and the next
    // attempt fails in the same way.
    if (session->token.enum_fail) {
        return CKR_DEVICE_ERROR;
    }
    std::vector<CK_OBJECT_HANDLE> found;
    for (std::size_t i = 0; i < session->objects.size(); ++i) {
        const auto& attributes = session->objects[i].attributes;
        // An object matches when it has each wanted attribute with the same length and bytes. An
        // empty template matches every object, as all_of over nothing is true.
        bool match = std::all_of(templ, templ + count, [&](const CK_ATTRIBUTE& wanted) {
            auto have = attributes.find(wanted.type);
            // A length of 0 matches an empty value, such as the label of a container without a
            // name. It is tested before memcmp because pValue may then be null.
            return have != attributes.end() && have->second.size() == wanted.ulValueLen &&
                   (wanted.ulValueLen == 0 || std::memcmp(have->second.data(), wanted.pValue, wanted.ulValueLen) == 0);
        });
        if (match) {
            // Handles are the index plus 1, since 0 is not a valid handle; vt_get_attribute_value
            // subtracts it again.
            found.push_back(i + 1);
        }
    }
    session->found = std::move(found);
    return CKR_OK;
}

CK_RV vt_find_objects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count)
{
    if (!objects || !count) {
        return CKR_ARGUMENTS_BAD;
    }
    std::lock_guard lock(s_lock);
    Session* session = nullptr;
    if (const CK_RV refused = find_session(handle, &session); refused != CKR_OK) {
        return refused;
    }
    if (!session->found) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Handle 1 is given out again and again, so the count does not drop to 0, the sign by which
    // callers recognize the end.
    if (session->token.huge == vscard::Token::Huge::search) {
        // A search that never ends: every call finds as many as asked for.
        std::fill(objects, objects + max, CK_OBJECT_HANDLE{1});
        *count = max;
        return CKR_OK;
    }
    auto& found = *session->found;
    // With 5 handles found and max 2, successive calls return 2, 2, 1 and then 0. The search stays
    // active even after the 0.
    CK_ULONG n = std::min<CK_ULONG>(max, found.size());
    std::copy(found.begin(), found.begin() + n, objects);
    found.erase(found.begin(), found.begin() + n);
    *count = n;
    return CKR_OK;
}

CK_RV vt_find_objects_final(CK_SESSION_HANDLE handle)
{
    std::lock_guard lock(s_lock);
    Session* session = nullptr;
    if (const CK_RV refused = find_session(handle, &session); refused != CKR_OK) {
        return refused;
    }
    if (!session->found) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // Clears the optional itself, not just its vector; otherwise the next C_FindObjectsInit would
    // report an active operation.
    session->found.reset();
    return CKR_OK;
}

CK_RV vt_get_attribute_value(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object_handle, CK_ATTRIBUTE* templ,
                             CK_ULONG count)
{
    if (!templ && count != 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // Held to the end, because session and object point into the map.
    std::unique_lock lock(s_lock);
    Session* session = nullptr;
    if (const CK_RV refused = find_session(handle, &session); refused != CKR_OK) {
        return refused;
    }
    if (object_handle == 0 || object_handle > session->objects.size()) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    const Object& object = session->objects[object_handle - 1];
    // insert reports true only for the first read of a container in this session, so the delay is
    // paid once for each: 3 containers at 200 ms cost 600 ms, however many attributes are read.
    // The lock is held during the sleep, so other calls that need it wait as well.
    if (session->containers_read.insert(object.container).second && session->token.container_delay_ms != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(session->token.container_delay_ms));
    }

    // A failing attribute sets the status but the loop goes on, so the remaining entries are still
    // filled. If several fail, the last one decides the status.
    CK_RV rv = CKR_OK;
    for (CK_ATTRIBUTE& attribute : std::span(templ, count)) {
        auto have = object.attributes.find(attribute.type);
        if (have == object.attributes.end()) {
            // Marks this entry as the one without a value, so the caller can tell it from the
            // others.
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // For readfail the length query answers 1024. A second call with 1024 bytes passes the
        // size test, but the stored value is empty, so the lengths differ and the read ends in a
        // device error.
        CK_ULONG length = value_length(*session, object, have->second, attribute.type);
        // A null pointer asks for the length alone, so the faulty lengths are reported here with
        // success.
        if (!attribute.pValue) {
            attribute.ulValueLen = length;
        } else if (attribute.ulValueLen < length) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else if (length != have->second.size()) {
            return CKR_DEVICE_ERROR;  // huge or readfail: there are no such bytes to give
        } else {
            // At this point length equals the stored size and fits the caller's buffer.
            std::memcpy(attribute.pValue, have->second.data(), length);
            attribute.ulValueLen = length;
        }
    }
    return rv;
}

// Assigning this template to a table entry deduces Args from the entry's type, so one definition
// serves functions of different signatures.
template <typename... Args>
CK_RV unsupported(Args...)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared early to break a circle: make_function_list needs the address of this function, whose
// body needs the table that make_function_list builds.
CK_RV vt_get_function_list(CK_FUNCTION_LIST** list);

// Operations the module lacks get unsupported and not a null pointer, so a caller that goes
// through the table receives a status instead of crashing.
CK_FUNCTION_LIST make_function_list()
{
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = vt_initialize;
    f.C_Finalize = vt_finalize;
    f.C_GetInfo = vt_get_info;
    f.C_GetFunctionList = vt_get_function_list;
    f.C_GetSlotList = vt_get_slot_list;
    f.C_GetSlotInfo = vt_get_slot_info;
    f.C_GetTokenInfo = vt_get_token_info;
    f.C_GetMechanismList = unsupported;
    f.C_GetMechanismInfo = unsupported;
    f.C_InitToken = unsupported;
    f.C_InitPIN = unsupported;
    f.C_SetPIN = unsupported;
    f.C_OpenSession = vt_open_session;
    f.C_CloseSession = vt_close_session;
    f.C_CloseAllSessions = vt_close_all_sessions;
    f.C_GetSessionInfo = unsupported;
    f.C_GetOperationState = unsupported;
    f.C_SetOperationState = unsupported;
    f.C_Login = unsupported;
    f.C_Logout = unsupported;
    f.C_CreateObject = unsupported;
    f.C_CopyObject = unsupported;
    f.C_DestroyObject = unsupported;
    f.C_GetObjectSize = unsupported;
    f.C_GetAttributeValue = vt_get_attribute_value;
    f.C_SetAttributeValue = unsupported;
    f.C_FindObjectsInit = vt_find_objects_init;
    f.C_FindObjects = vt_find_objects;
    f.C_FindObjectsFinal = vt_find_objects_final;
    f.C_EncryptInit = unsupported;
    f.C_Encrypt = unsupported;
    f.C_EncryptUpdate = unsupported;
    f.C_EncryptFinal = unsupported;
    f.C_DecryptInit = unsupported;
    f.C_Decrypt = unsupported;
    f.C_DecryptUpdate = unsupported;
    f.C_DecryptFinal = unsupported;
    f.C_DigestInit = unsupported;
    f.C_Digest = unsupported;
    f.C_DigestUpdate = unsupported;
    f.C_DigestKey = unsupported;
    f.C_DigestFinal = unsupported;
    f.C_SignInit = unsupported;
    f.C_Sign = unsupported;
    f.C_SignUpdate = unsupported;
    f.C_SignFinal = unsupported;
    f.C_SignRecoverInit = unsupported;
    f.C_SignRecover = unsupported;
    f.C_VerifyInit = unsupported;
    f.C_Verify = unsupported;
    f.C_VerifyUpdate = unsupported;
    f.C_VerifyFinal = unsupported;
    f.C_VerifyRecoverInit = unsupported;
    f.C_VerifyRecover = unsupported;
    f.C_DigestEncryptUpdate = unsupported;
    f.C_DecryptDigestUpdate = unsupported;
    f.C_SignEncryptUpdate = unsupported;
    f.C_DecryptVerifyUpdate = unsupported;
    f.C_GenerateKey = unsupported;
    f.C_GenerateKeyPair = unsupported;
    f.C_WrapKey = unsupported;
    f.C_UnwrapKey = unsupported;
    f.C_DeriveKey = unsupported;
    f.C_SeedRandom = unsupported;
    f.C_GenerateRandom = unsupported;
    f.C_GetFunctionStatus = unsupported;
    f.C_CancelFunction = unsupported;
    f.C_WaitForSlotEvent = unsupported;
    return f;
}

// Filled while the library is being loaded, before a caller can ask for it. Callers receive a
// pointer to this one table and must not free it.
CK_FUNCTION_LIST s_function_list = make_function_list();

// Does not ask whether the module is initialized, because callers need the table to reach
// C_Initialize in the first place.
CK_RV vt_get_function_list(CK_FUNCTION_LIST** list)
{
    if (!list) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &s_function_list;
    return CKR_OK;
}

}  // namespace

// The one entry point made visible here; the other functions have internal linkage and are reached
// through the table.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    return vt_get_function_list(list);
}
