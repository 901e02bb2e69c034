// The PC/SC client library of the virtual smart-card kit. Every call is one
// request to vscard-server on 127.0.0.1:$VSCARD_PORT, named after the export
// that the caller used, so that the server's call log shows which names a
// host bound. Which exports a build has is chosen as for every PC/SC fixture
// library (testsupport/pcsc_export.h).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/kit.h"
#include "testkit/loopback.h"
#include "testsupport/pcsc_export.h"

#if defined(KIT_COMPANION)
// vscard_companion.dll imports the kit's companion library; a context is
// refused when the loader gave it a planted copy.
extern "C" __declspec(dllimport) int kit_sibling_dep_value();
constexpr ScardStatus kScardNoService = static_cast<ScardStatus>(0x8010001Du);
#endif

namespace {

constexpr int kConnectTimeoutMs = 500;
// The server handles one connection at a time and gives a silent client 2000 ms, so this longer
// limit lets a call that queues behind one idle connection still get its answer.
constexpr int kAnswerTimeoutMs = 5000;
// Each poll is a full request with its own connection and its own line in the server's call log,
// so a smaller value makes waits end sooner but lengthens the log.
constexpr int kPollIntervalMs = 100;

// Builds one request line: the export name, then space-separated fields in the order in which the
// server's handler reads them. For example, disconnecting card 4660 with disposition 0 gives
// "SCardDisconnect 4660 0" and a newline. A field added, dropped or moved here needs the same
// change in the handler, which rejects missing and left-over fields alike.
class Request {
public:
    explicit Request(std::string_view entry) : text_(entry) {}
    Request& number(std::uint64_t value) { return field(std::to_string(value)); }
    // A length behind a pointer that may be null.
    Request& optional_number(const ScardWord* value) { return value ? number(*value) : field("-"); }
    // Hex keeps names with spaces, embedded zero bytes and binary input within a single field, as
    // the line is split at its separators.
    Request& bytes(std::string_view value) { return field(kit::hex_encode(value)); }
    // Sends only whether the caller gave a buffer, not its address. The server needs this to tell
    // a size query from a buffer that is too short.
    Request& flag(const void* pointer) { return field(pointer ? "1" : "0"); }
    // The newline ends the request for the server's line reader. The text itself stays unchanged,
    // so the same request can be sent again, as the polling loop does.
    std::string line() const { return text_ + '\n'; }

private:
    Request& field(std::string_view value)
    {
        text_ += ' ';
        text_ += value;
        return *this;
    }
    std::string text_;
};

// The server's answer: the status and the fields after it.
struct Answer {
    // Stays in force when the exchange breaks off after the connection was made, so a caller sees
    // success only if the server really reported it.
    ScardStatus status = kScardErrCommError;
    std::vector<std::string> fields;

    // An index past the end gives 0 rather than an error. Callers that must tell a missing field
    // from a real 0 check the status or the field count first.
    std::uint64_t number(std::size_t index) const
    {
        std::uint64_t value = 0;
        if (index < fields.size()) {
            kit::parse_number(fields[index], value);
        }
        return value;
    }
    std::string bytes(std::size_t index) const
    {
        std::string value;
        if (index < fields.size()) {
            kit::hex_decode(fields[index], value);
        }
        return value;
    }
};

std::uint16_t server_port()
{
    std::uint64_t port = 0;
    const char* text = std::getenv("VSCARD_PORT");
    // The range check comes before the narrowing cast: 70000 would otherwise wrap to port 4464. An
    // unset, unreadable or too large value becomes 0, which transact() reports as a missing
    // service.
    if (!text || !kit::parse_number(text, port) || port > 65535) {
        return 0;
    }
    return static_cast<std::uint16_t>(port);
}

// Runs one complete exchange on a fresh connection that closes when the socket goes out of scope.
// Failure to reach the server gives kScardErrNoService. Once connected, a failed send, a failed
// read or an answer without a numeric status gives kScardErrCommError. In all these cases the
// field list stays empty.
Answer transact(const Request& request)
{
    Answer answer;
    std::uint16_t port = server_port();
    if (!kitnet::net_start() || port == 0) {
        answer.status = kScardErrNoService;
        return answer;
    }
    kitnet::Socket socket = kitnet::connect_loopback(port, kConnectTimeoutMs);
    if (!socket.valid()) {
        answer.status = kScardErrNoService;
        return answer;
    }
    kitnet::set_io_timeout(socket, kAnswerTimeoutMs);
    std::string line;
    if (!kitnet::send_all(socket, request.line()) || !kit::read_line(socket, line)) {
        return answer;
    }
    std::vector<std::string_view> fields = kit::split_fields(line);
    std::uint64_t status = 0;
    if (fields.empty() || !kit::parse_number(fields.front(), status)) {
        return answer;
    }
    // The server sends the status as an unsigned 32-bit decimal. Going through uint32_t first
    // keeps exactly those bits, so an error such as 2148532227 (0x80100003) arrives as the same
    // code whatever the signedness of ScardStatus.
    answer.status = static_cast<ScardStatus>(static_cast<std::uint32_t>(status));
    // The split fields are views into the local line, so they are copied into strings before that
    // line is destroyed.
    answer.fields.assign(fields.begin() + 1, fields.end());
    return answer;
}

// Copies what the server sent into a caller's buffer of capacity bytes.
void copy_out(const std::string& data, void* buffer, std::uint64_t capacity)
{
    // A null buffer is a valid size query and copies nothing. Data longer than the capacity is
    // cut, so the caller's memory is not overrun even if the server sends more than was asked for.
    if (buffer) {
        std::memcpy(buffer, data.data(), std::min<std::uint64_t>(data.size(), capacity));
    }
}

// Collects a list of zero-terminated strings that ends with an empty string, terminators included:
// "A", "B" and the end mark give 5 bytes. A null pointer gives no bytes and an empty list gives a
// single zero byte, which is how the server can log "null" and "set" apart.
std::string multi_string_of(const char* text)
{
    std::string result;
    while (text && *text) {
        std::size_t length = std::strlen(text) + 1;
        result.append(text, length);
        text += length;
    }
    if (text) {
        result += '\0';
    }
    return result;
}

ScardStatus establish_context(ScardWord scope, ScardContext* context)
{
    if (!context) {
        return kScardErrInvalidParameter;
    }
#if defined(KIT_COMPANION)
    if (kit_sibling_dep_value() != 41) {
        return kScardNoService;
    }
#endif
    Answer answer = transact(Request("SCardEstablishContext").number(scope));
    if (answer.status == kScardSuccess) {
        *context = static_cast<ScardContext>(answer.number(0));
    }
    return answer.status;
}

ScardStatus release_context(ScardContext context)
{
    return transact(Request("SCardReleaseContext").number(static_cast<std::uint64_t>(context))).status;
}

ScardStatus list_readers(const char* entry, ScardContext context, const char* groups, char* readers, ScardWord* length)
{
    Request request(entry);
    request.number(static_cast<std::uint64_t>(context)).bytes(multi_string_of(groups)).flag(readers);
    request.optional_number(length);
    Answer answer = transact(request);
    // Field 0 is the needed size and field 1 the names in hex. Errors such as an invalid handle
    // come without fields and leave *length alone, while a buffer that is too short still gets the
    // needed size.
    if (length && answer.fields.size() >= 2) {
        if (answer.status == kScardSuccess) {
            // The copy must come before the assignment below, because until then *length holds the
            // capacity of the caller's buffer and afterwards the size of the list.
            copy_out(answer.bytes(1), readers, *length);
        }
        *length = static_cast<ScardWord>(answer.number(0));
    }
    return answer.status;
}

ScardStatus connect(const char* entry, ScardContext context, const char* reader, ScardWord share, ScardWord preferred,
                    ScardHandle* card, ScardWord* protocol)
{
    // The reader name and the handle are required, but the protocol pointer may be null, in which
    // case the negotiated protocol is dropped.
    if (!reader || !card) {
        return kScardErrInvalidParameter;
    }
    Request request(entry);
    request.number(static_cast<std::uint64_t>(context)).bytes(reader).number(share).number(preferred);
    Answer answer = transact(request);
    if (answer.status == kScardSuccess) {
        *card = static_cast<ScardHandle>(answer.number(0));
        if (protocol) {
            *protocol = static_cast<ScardWord>(answer.number(1));
        }
    }
    return answer.status;
}

ScardStatus disconnect(ScardHandle card, ScardWord disposition)
{
    return transact(Request("SCardDisconnect").number(static_cast<std::uint64_t>(card)).number(disposition)).status;
}

#if PCSC_EXPORT_RECONNECT
ScardStatus reconnect(ScardHandle card, ScardWord share, ScardWord preferred, ScardWord initialization,
                      ScardWord* protocol)
{
    Request request("SCardReconnect");
    request.number(static_cast<std::uint64_t>(card)).number(share).number(preferred).number(initialization);
    Answer answer = transact(request);
    // The protocol is written on success only, so after a removed card or a protocol mismatch the
    // caller keeps the value it had.
    if (answer.status == kScardSuccess && protocol) {
        *protocol = static_cast<ScardWord>(answer.number(0));
    }
    return answer.status;
}
#endif

ScardStatus get_status_change(const char* entry, ScardContext context, ScardWord timeout, ScardReaderState* states,
                              ScardWord count)
{
    // A null array is accepted with a count of 0. The server then reports success at once, if the
    // context is valid, instead of a time-out.
    if (count > 0 && !states) {
        return kScardErrInvalidParameter;
    }
    Request request(entry);
    request.number(static_cast<std::uint64_t>(context)).number(timeout).number(count);
    // The names and known states are read once, here. Each poll resends the same line, so changes
    // are judged against what the caller passed in and not against the previous poll.
    for (ScardWord i = 0; i < count; ++i) {
        if (!states[i].szReader) {
            return kScardErrInvalidParameter;
        }
        request.bytes(states[i].szReader).number(states[i].dwCurrentState);
    }
    // The server answers at once; a time-out other than 0 is waited out here.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Polls until the status is something other than a time-out or the deadline has passed. With a
    // time-out of 250 ms the requests go out at about 0, 100, 200 and 300 ms, and the last one
    // returns, so a call can overrun by about one interval.
    for (;;) {
        Answer answer = transact(request);
        // A time-out also carries the current states, so the caller's array is filled in then too.
        // Other errors leave the array untouched.
        if (answer.status == kScardSuccess || answer.status == kScardErrTimeout) {
            for (ScardWord i = 0; i < count; ++i) {
                // Each reader has two answer fields, the event state and then the ATR: reader 0
                // has fields 0 and 1, reader 1 has fields 2 and 3.
                std::string atr = answer.bytes(2 * i + 1);
                states[i].dwEventState = static_cast<ScardWord>(answer.number(2 * i));
                states[i].cbAtr = static_cast<ScardWord>(std::min<std::size_t>(atr.size(), kScardAtrSize));
                copy_out(atr, states[i].rgbAtr, kScardAtrSize);
            }
        }
        // An infinite wait must not depend on the deadline, which is only the numeric value of
        // that constant in milliseconds.
        bool waiting = timeout == kit::kScardInfinite || std::chrono::steady_clock::now() < deadline;
        if (answer.status != kScardErrTimeout || timeout == 0 || !waiting) {
            return answer.status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
}

#if PCSC_EXPORT_STATUS
ScardStatus status(const char* entry, ScardHandle card, char* names, ScardWord* names_length, ScardWord* state,
                   ScardWord* protocol, unsigned char* atr, ScardWord* atr_length)
{
    Request request(entry);
    request.number(static_cast<std::uint64_t>(card)).flag(names).optional_number(names_length);
    request.flag(atr).optional_number(atr_length);
    Answer answer = transact(request);
    // Success and a short buffer both bring six fields: names size, names, state, protocol, ATR
    // size, ATR. An error with fewer fields returns before any output is written.
    if (answer.fields.size() < 6) {
        return answer.status;
    }
    // With a short buffer the sizes, state and protocol are still stored, but neither the names
    // nor the ATR are copied.
    bool delivered = answer.status == kScardSuccess;
    if (names_length) {
        if (delivered) {
            copy_out(answer.bytes(1), names, *names_length);
        }
        *names_length = static_cast<ScardWord>(answer.number(0));
    }
    if (state) {
        *state = static_cast<ScardWord>(answer.number(2));
    }
    if (protocol) {
        *protocol = static_cast<ScardWord>(answer.number(3));
    }
    if (atr_length) {
        // As with the names, the capacity is used for the copy before it is overwritten. Without a
        // length pointer the capacity is unknown, so nothing is copied.
        if (delivered) {
            copy_out(answer.bytes(5), atr, *atr_length);
        }
        *atr_length = static_cast<ScardWord>(answer.number(4));
    }
    return answer.status;
}
#endif

#if PCSC_EXPORT_CONTROL || PCSC_EXPORT_CONTROL132
ScardStatus control(const char* entry, ScardHandle card, ScardWord code, const void* input, ScardWord input_length,
                    void* output, ScardWord output_size, ScardWord* returned)
{
    // Input may be null only with length 0. The view below then gets length 0 as well and never
    // reads through the null pointer.
    if (input_length > 0 && !input) {
        return kScardErrInvalidParameter;
    }
    Request request(entry);
    request.number(static_cast<std::uint64_t>(card)).number(code);
    request.bytes(std::string_view(static_cast<const char*>(input), input ? input_length : 0)).number(output_size);
    Answer answer = transact(request);
    if (answer.status == kScardSuccess) {
        std::string data = answer.bytes(1);
        copy_out(data, output, output_size);
        // The count is limited to the output size, so it matches what copy_out() could place in
        // the buffer.
        if (returned) {
            *returned = static_cast<ScardWord>(std::min<std::size_t>(data.size(), output_size));
        }
    }
    return answer.status;
}
#endif

}  // namespace

// The two unnamed pointers are ignored and not sent, so a host's values for them do not show in
// the call log.
PCSC_EXPORT ScardStatus SCARD_CALL SCardEstablishContext(ScardWord dwScope, const void*, const void*,
                                                         ScardContext* phContext)
{
    return establish_context(dwScope, phContext);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardReleaseContext(ScardContext hContext)
{
    return release_context(hContext);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardDisconnect(ScardHandle hCard, ScardWord dwDisposition)
{
    return disconnect(hCard, dwDisposition);
}

#if PCSC_EXPORT_RECONNECT
PCSC_EXPORT ScardStatus SCARD_CALL SCardReconnect(ScardHandle hCard, ScardWord dwShareMode,
                                                  ScardWord dwPreferredProtocols, ScardWord dwInitialization,
                                                  ScardWord* pdwActiveProtocol)
{
    return reconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol);
}
#endif

#if PCSC_EXPORT_A_NAMES
// The A names and the plain names share one implementation and one server handler, and both take
// narrow strings. Only the entry text differs, and it must match a key in the server's handler
// table exactly.
PCSC_EXPORT ScardStatus SCARD_CALL SCardListReadersA(ScardContext hContext, const char* mszGroups, char* mszReaders,
                                                     ScardWord* pcchReaders)
{
    return list_readers("SCardListReadersA", hContext, mszGroups, mszReaders, pcchReaders);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardConnectA(ScardContext hContext, const char* szReader, ScardWord dwShareMode,
                                                 ScardWord dwPreferredProtocols, ScardHandle* phCard,
                                                 ScardWord* pdwActiveProtocol)
{
    return connect("SCardConnectA", hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardGetStatusChangeA(ScardContext hContext, ScardWord dwTimeout,
                                                         ScardReaderState* rgReaderStates, ScardWord cReaders)
{
    return get_status_change("SCardGetStatusChangeA", hContext, dwTimeout, rgReaderStates, cReaders);
}
#endif

#if PCSC_EXPORT_PLAIN_NAMES
PCSC_EXPORT ScardStatus SCARD_CALL SCardListReaders(ScardContext hContext, const char* mszGroups, char* mszReaders,
                                                    ScardWord* pcchReaders)
{
    return list_readers("SCardListReaders", hContext, mszGroups, mszReaders, pcchReaders);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardConnect(ScardContext hContext, const char* szReader, ScardWord dwShareMode,
                                                ScardWord dwPreferredProtocols, ScardHandle* phCard,
                                                ScardWord* pdwActiveProtocol)
{
    return connect("SCardConnect", hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardGetStatusChange(ScardContext hContext, ScardWord dwTimeout,
                                                        ScardReaderState* rgReaderStates, ScardWord cReaders)
{
    return get_status_change("SCardGetStatusChange", hContext, dwTimeout, rgReaderStates, cReaders);
}
#endif

#if PCSC_EXPORT_STATUS && PCSC_EXPORT_A_NAMES
// Needs both switches: the status() helper is compiled only with PCSC_EXPORT_STATUS, and the name
// family decides which spelling is exported.
PCSC_EXPORT ScardStatus SCARD_CALL SCardStatusA(ScardHandle hCard, char* mszReaderNames, ScardWord* pcchReaderLen,
                                                ScardWord* pdwState, ScardWord* pdwProtocol, unsigned char* pbAtr,
                                                ScardWord* pcbAtrLen)
{
    return status("SCardStatusA", hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}
#endif

#if PCSC_EXPORT_STATUS && PCSC_EXPORT_PLAIN_NAMES
PCSC_EXPORT ScardStatus SCARD_CALL SCardStatus(ScardHandle hCard, char* mszReaderNames, ScardWord* pcchReaderLen,
                                               ScardWord* pdwState, ScardWord* pdwProtocol, unsigned char* pbAtr,
                                               ScardWord* pcbAtrLen)
{
    return status("SCardStatus", hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}
#endif

#if PCSC_EXPORT_CONTROL
PCSC_EXPORT ScardStatus SCARD_CALL SCardControl(ScardHandle hCard, ScardWord dwControlCode, const void* pbSendBuffer,
                                                ScardWord cbSendLength, void* pbRecvBuffer, ScardWord cbRecvLength,
                                                ScardWord* lpBytesReturned)
{
    return control("SCardControl", hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer, cbRecvLength,
                   lpBytesReturned);
}
#endif

#if PCSC_EXPORT_CONTROL132
PCSC_EXPORT ScardStatus SCARD_CALL SCardControl132(ScardHandle hCard, ScardWord dwControlCode, const void* pbSendBuffer,
                                                   ScardWord cbSendLength, void* pbRecvBuffer, ScardWord cbRecvLength,
                                                   ScardWord* lpBytesReturned)
{
    return control("SCardControl132", hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer, cbRecvLength,
                   lpBytesReturned);
}
#endif
