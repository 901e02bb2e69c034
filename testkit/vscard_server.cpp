// vscard-server: the virtual smart-card server. It answers the client
// library (vscard_client.cpp) on 127.0.0.1, one request per connection, and
// takes the readers and cards from the state file, read again for every
// request. README.md lists its options and the state file's keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit/kit.h"
#include "testkit/loopback.h"
#include "testkit/os.h"
#include "testkit/vscard_state.h"

namespace {

using kit::hex_encode;
using vscard::CardState;

// The card state that SCardStatus reports for a powered card.
#ifdef _WIN32
constexpr ScardWord kCardSpecific = 6;
#else
constexpr ScardWord kCardSpecific = 0x54;
#endif
// Compared with the share mode in connect(): a card in use refuses this mode, while other modes
// may still connect.
constexpr ScardWord kShareExclusive = 1;
// The reader-state bits that SCardGetStatusChange compares.
constexpr ScardWord kStateMask = 0x3BC;

// Upper-case hex with at least the given number of digits: 0x2A prints as "0x2A", and 0 with 8
// digits as "0x00000000". The longest result, 16 digits with prefix and terminator, takes 19 bytes
// of the buffer.
std::string hex_value(std::uint64_t value, int digits = 1)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// One line of the call log: the export name and key=value fields, tab-separated.
class CallLine {
public:
    explicit CallLine(std::string_view entry) : text_(entry) {}
    // Fields appear in the log in the order of these calls. The handlers add theirs first and
    // answer() adds "rc" last.
    void add(std::string_view key, std::string_view value)
    {
        text_ += '\t';
        text_ += key;
        text_ += '=';
        text_ += value;
    }
    void add_hex(std::string_view key, std::uint64_t value) { add(key, hex_value(value)); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The fields of a request after the export name, read in order.
class Args {
public:
    // Holds views into the request text, which must therefore outlive this object. In answer() the
    // caller's string does.
    explicit Args(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

    std::uint64_t number()
    {
        std::uint64_t value = 0;
        // A bad field does not stop the handler. It is remembered in ok_, and answer() replaces
        // the handler's result once it returns.
        if (!kit::parse_number(next(), value)) {
            ok_ = false;
        }
        return value;
    }
    // A number that may be "-" for a null pointer.
    std::optional<std::uint64_t> optional_number()
    {
        // The dash is tested before the field is consumed. If the fields have run out, the call
        // goes on to number(), which marks the request as malformed.
        if (index_ < fields_.size() && fields_[index_] == "-") {
            ++index_;
            return std::nullopt;
        }
        return number();
    }
    std::string bytes()
    {
        std::string value;
        if (!kit::hex_decode(next(), value)) {
            ok_ = false;
        }
        return value;
    }
    // Every field read so far was well formed.
    bool good() const { return ok_; }
    // Well formed and nothing left over.
    bool complete() const { return ok_ && index_ == fields_.size(); }

private:
    std::string_view next()
    {
        if (index_ < fields_.size()) {
            return fields_[index_++];
        }
        // Reading past the end gives an empty view and leaves the index where it is, so a short
        // request can be read to the end of a handler without going out of bounds.
        ok_ = false;
        return {};
    }

    std::vector<std::string_view> fields_;
    std::size_t index_ = 0;
    // Goes from true to false only, so one check at the end covers all reads before it.
    bool ok_ = true;
};

// What a request gives back: the status and the further answer fields.
struct Answer {
    ScardStatus status = kScardSuccess;
    std::string fields;

    void add(std::string_view field)
    {
        // The space goes in front of each field, so the finished text can be attached directly to
        // the status: "0" and the fields 4660 and 2 become "0 4660 2".
        fields += ' ';
        fields += field;
    }
    void add(std::uint64_t number) { add(std::to_string(number)); }
};

// Each name gets its own terminator and one more ends the list: "A" and "BC" give 2 + 3 + 1 = 6
// bytes. The sizes reported to callers count these zero bytes.
std::string multi_string(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names) {
        text += name;
        text += '\0';
    }
    text += '\0';
    return text;
}

// SCARD_E_INSUFFICIENT_BUFFER when a buffer was given that is shorter than needed.
ScardStatus fits(bool buffer, std::optional<std::uint64_t> length, std::size_t needed)
{
    // A size query, with no buffer, and a missing length both pass. With a buffer, length 4
    // against a needed 6 fails, and 6 against 6 passes.
    return buffer && length && *length < needed ? kScardErrInsufficientBuffer : kScardSuccess;
}

ScardWord reader_state(CardState card)
{
    switch (card) {
    case CardState::present:
        return kScardStatePresent;
    case CardState::in_use:
        return kScardStateInUse;
    case CardState::absent:
        break;
    }
    return kScardStateEmpty;
}

// Holds the issued handles and answers requests against the current state file. Handlers share one
// rule: read all their arguments before the first return, since answer() treats unread fields as a
// malformed request and would hide the intended error.
class Server {
public:
    // The process id and the clock are mixed into the seed because random_device may be
    // deterministic on some implementations, and a restart should not repeat the handle sequence.
    explicit Server(std::string state_path)
        : state_path_(std::move(state_path)),
          random_(std::random_device{}() ^ kitos::process_id() ^
                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()))
    {
    }

    std::string answer(std::string_view request)
    {
        // Read once at the start, so all checks within a request see the same readers, card and
        // epoch.
        vscard::read_state(state_path_, state_);
        std::vector<std::string_view> fields = kit::split_fields(request);
        std::string_view entry = fields.empty() ? std::string_view() : fields.front();
        CallLine log(entry);
        Answer answer;
        Handler handler = handler_of(entry);
        if (!handler) {
            answer.status = kScardErrInvalidParameter;
            log.add("error", "unknown request");
        } else {
            // Skipping the first field is valid here, because an empty request has an empty entry,
            // finds no handler and takes the other branch.
            Args args({fields.begin() + 1, fields.end()});
            answer = (this->*handler)(args, log);
            // Can be checked only after the handler has run, since the handler itself decides how
            // many fields to read.
            if (!args.complete()) {
                answer = Answer{kScardErrInvalidParameter, {}};
                log.add("error", "malformed request");
            }
        }
        // The cast to 32 bits keeps a negative status from being widened to 16 digits, so codes
        // are logged in the form 0x80100003.
        log.add("rc", hex_value(static_cast<std::uint32_t>(answer.status), 8));
        // Written before the answer is returned, so a host that has its answer can already find
        // the call in the log.
        kit::append_line(state_path_ + ".calls", log.text());
        return std::to_string(static_cast<std::uint32_t>(answer.status)) + answer.fields + '\n';
    }

private:
    using Handler = Answer (Server::*)(Args&, CallLine&);

    // Keeps the reader by name and not by index, so the card is still found after the state file
    // lists its readers in another order. The epoch is that of the connect, and the protocol is
    // the one last negotiated.
    struct Card {
        std::uint64_t context;
        std::string reader;
        std::uint64_t epoch;
        ScardWord protocol;
    };

    static Handler handler_of(std::string_view entry)
    {
        // Built on the first call and shared afterwards. A name missing here is answered as an
        // invalid parameter and logged as an unknown request, so a new client export needs its own
        // entry.
        static const std::map<std::string_view, Handler> kHandlers = {
            {"SCardEstablishContext", &Server::establish_context},
            {"SCardReleaseContext", &Server::release_context},
            {"SCardListReadersA", &Server::list_readers},
            {"SCardListReaders", &Server::list_readers},
            {"SCardConnectA", &Server::connect},
            {"SCardConnect", &Server::connect},
            {"SCardDisconnect", &Server::disconnect},
            {"SCardReconnect", &Server::reconnect},
            {"SCardGetStatusChangeA", &Server::get_status_change},
            {"SCardGetStatusChange", &Server::get_status_change},
            {"SCardStatusA", &Server::status},
            {"SCardStatus", &Server::status},
            {"SCardControl", &Server::control},
            {"SCardControl132", &Server::control},
        };
        auto found = kHandlers.find(entry);
        return found == kHandlers.end() ? nullptr : found->second;
    }

    // A handle value that this process has not issued yet; random, so that a
    // restarted server does not accept the handles of its predecessor.
    std::uint64_t new_handle()
    {
        for (;;) {
            // The mask keeps handles within 31 bits, so they stay positive in a signed 32-bit
            // type. 0 is skipped, and contexts and cards draw from one number space, so a context
            // passed as a card is not found.
            std::uint64_t handle = random_() & 0x7FFFFFFF;
            if (handle != 0 && !contexts_.count(handle) && !cards_.count(handle)) {
                return handle;
            }
        }
    }

    // A context counts only in the epoch in which it was created. Changing the epoch in the state
    // file thus invalidates all earlier contexts at once, though their entries stay in the map.
    bool context_valid(std::uint64_t context) const
    {
        auto found = contexts_.find(context);
        return found != contexts_.end() && found->second == state_.epoch;
    }

    // Returns null for an unknown handle, for one from another epoch and for one whose context is
    // no longer valid. The pointer leads into cards_, so it must not be used after that entry is
    // erased.
    Card* card_of(std::uint64_t handle)
    {
        auto found = cards_.find(handle);
        if (found == cards_.end() || found->second.epoch != state_.epoch || !context_valid(found->second.context)) {
            return nullptr;
        }
        return &found->second;
    }

    CardState card_state(const Card& card) const
    {
        auto reader = state_.reader_index(card.reader);
        // A reader that has gone from the state file counts as one without a card, so its open
        // handles report a removed card and not an invalid handle.
        return reader ? state_.card_in(*reader) : CardState::absent;
    }

    static ScardWord choose_protocol(std::uint64_t preferred)
    {
        // T1 is tested first and wins when both are offered: a preferred value of 3, T0 and T1
        // together, selects T1. Without either bit the result is 0, which callers turn into a
        // protocol mismatch.
        if (preferred & kScardProtocolT1) {
            return kScardProtocolT1;
        }
        if (preferred & kScardProtocolT0) {
            return kScardProtocolT0;
        }
        return 0;
    }

    Answer establish_context(Args& args, CallLine& log)
    {
        std::uint64_t scope = args.number();
        log.add("scope", std::to_string(scope));
        if (state_.no_context) {
            return {kScardErrNoService, {}};
        }
        std::uint64_t context = new_handle();
        // Ties the context to the present epoch, which context_valid() compares on each later use.
        contexts_[context] = state_.epoch;
        log.add_hex("context", context);
        Answer answer;
        answer.add(context);
        return answer;
    }

    Answer release_context(Args& args, CallLine& log)
    {
        std::uint64_t context = args.number();
        log.add_hex("context", context);
        if (!context_valid(context)) {
            return {kScardErrInvalidHandle, {}};
        }
        contexts_.erase(context);
        // Cards opened through the context go with it, so their handles are invalid from here on
        // and do not pile up in the map.
        std::erase_if(cards_, [context](const auto& card) { return card.second.context == context; });
        return {};
    }

    Answer list_readers(Args& args, CallLine& log)
    {
        std::uint64_t context = args.number();
        bool groups = !args.bytes().empty();
        bool buffer = args.number() != 0;
        std::optional<std::uint64_t> length = args.optional_number();
        log.add_hex("context", context);
        log.add("groups", groups ? "set" : "null");
        log.add("buffer", buffer ? "set" : "null");
        log.add("length", length ? std::to_string(*length) : "null");
        if (!context_valid(context)) {
            return {kScardErrInvalidHandle, {}};
        }
        if (!length) {
            return {kScardErrInvalidParameter, {}};
        }
        if (state_.readers.empty()) {
            // Two fields are sent although there is nothing to list, because the client stores the
            // length only when it gets at least two. The caller then sees a length of 0.
            return {kScardErrNoReadersAvailable, " 0 -"};
        }
        std::string names = multi_string(state_.readers);
        Answer answer{fits(buffer, length, names.size()), {}};
        // The size is sent even if the buffer is too short, so the caller can allocate and try
        // again. The names follow only if there is a buffer and they fit.
        answer.add(names.size());
        answer.add(answer.status == kScardSuccess && buffer ? hex_encode(names) : "-");
        return answer;
    }

    Answer connect(Args& args, CallLine& log)
    {
        std::uint64_t context = args.number();
        std::string reader = args.bytes();
        std::uint64_t share = args.number();
        std::uint64_t preferred = args.number();
        log.add_hex("context", context);
        log.add("reader", reader);
        log.add("share", std::to_string(share));
        log.add("protocols", std::to_string(preferred));
        // The order of the checks decides which error a host sees when several apply: context,
        // reader, forced failure, missing card, sharing, then protocol. A handle is issued only
        // after all of them pass.
        if (!context_valid(context)) {
            return {kScardErrInvalidHandle, {}};
        }
        auto index = state_.reader_index(reader);
        if (!index) {
            return {kScardErrUnknownReader, {}};
        }
        if (state_.connect_fail) {
            return {kScardErrSharingViolation, {}};
        }
        CardState card = state_.card_in(*index);
        if (card == CardState::absent) {
            return {kScardErrNoSmartcard, {}};
        }
        if (card == CardState::in_use && share == kShareExclusive) {
            return {kScardErrSharingViolation, {}};
        }
        ScardWord protocol = choose_protocol(preferred);
        if (protocol == 0) {
            return {kit::kScardErrProtoMismatch, {}};
        }
        std::uint64_t handle = new_handle();
        cards_[handle] = Card{context, reader, state_.epoch, protocol};
        log.add_hex("card", handle);
        Answer answer;
        answer.add(handle);
        answer.add(protocol);
        return answer;
    }

    Answer disconnect(Args& args, CallLine& log)
    {
        std::uint64_t handle = args.number();
        std::uint64_t disposition = args.number();
        log.add_hex("card", handle);
        log.add("disposition", std::to_string(disposition));
        // The disposition is logged but changes nothing. Once erased, the handle is unknown, so a
        // second disconnect gets an invalid handle.
        if (!card_of(handle)) {
            return {kScardErrInvalidHandle, {}};
        }
        cards_.erase(handle);
        return {};
    }

    Answer reconnect(Args& args, CallLine& log)
    {
        std::uint64_t handle = args.number();
        std::uint64_t share = args.number();
        std::uint64_t preferred = args.number();
        std::uint64_t initialization = args.number();
        log.add_hex("card", handle);
        log.add("share", std::to_string(share));
        log.add("protocols", std::to_string(preferred));
        log.add("initialization", std::to_string(initialization));
        Card* card = card_of(handle);
        if (!card) {
            return {kScardErrInvalidHandle, {}};
        }
        // The handle is kept when the card is gone, so a reconnect can succeed once the card is
        // back in the same epoch.
        if (card_state(*card) == CardState::absent) {
            return {kit::kScardWarnRemovedCard, {}};
        }
        ScardWord protocol = choose_protocol(preferred);
        if (protocol == 0) {
            return {kit::kScardErrProtoMismatch, {}};
        }
        // Stored so that a later status call reports the new protocol. Share mode and
        // initialization are only logged.
        card->protocol = protocol;
        Answer answer;
        answer.add(protocol);
        return answer;
    }

    Answer get_status_change(Args& args, CallLine& log)
    {
        std::uint64_t context = args.number();
        std::uint64_t timeout = args.number();
        std::uint64_t count = args.number();
        log.add_hex("context", context);
        log.add("timeout", std::to_string(timeout));
        log.add("count", std::to_string(count));
        Answer answer;
        bool changed = false;
        // The count comes from the request, so the loop also stops at the first bad or missing
        // field. Otherwise a huge count would keep it running long after the fields ended.
        for (std::uint64_t i = 0; i < count && args.good(); ++i) {
            std::string reader = args.bytes();
            auto current = static_cast<ScardWord>(args.number());
            log.add("reader", reader);
            log.add_hex("current", current);
            auto index = state_.reader_index(reader);
            // An unknown reader sets the status but does not end the loop: the remaining fields
            // must still be read, and the log then shows all readers.
            if (!index && answer.status == kScardSuccess) {
                answer.status = kScardErrUnknownReader;
            }
            ScardWord event = 0;
            std::string atr;
            // Ignored and unknown readers report event 0 without an ATR and never count as
            // changed.
            if (index && !(current & kit::kScardStateIgnore)) {
                CardState card = state_.card_in(*index);
                event = reader_state(card);
                if (card != CardState::absent) {
                    atr = state_.atr;
                }
                // The mask drops the changed bit and the high bits that a host hands back. A
                // reported 0x22, present and changed, returns as the current state, becomes 0x20
                // and equals the event, so nothing has changed. A current state of 0 differs from
                // any reported state and is answered at once.
                if ((current & kStateMask) != event) {
                    event |= kScardStateChanged;
                    changed = true;
                }
            }
            log.add_hex("event", event);
            answer.add(event);
            answer.add(hex_encode(atr));
        }
        // Checked after the loop so that the request is read completely. This error and the forced
        // failure discard the collected fields.
        if (!context_valid(context)) {
            return {kScardErrInvalidHandle, {}};
        }
        if (state_.status_fail) {
            return {kit::kScardErrReaderUnavailable, {}};
        }
        // No change is reported as a time-out with the states attached, and the client decides
        // whether to ask again. With no readers the answer stays a success.
        if (answer.status == kScardSuccess && count != 0 && !changed) {
            answer.status = kScardErrTimeout;
        }
        return answer;
    }

    Answer status(Args& args, CallLine& log)
    {
        std::uint64_t handle = args.number();
        bool names_buffer = args.number() != 0;
        std::optional<std::uint64_t> names_length = args.optional_number();
        bool atr_buffer = args.number() != 0;
        std::optional<std::uint64_t> atr_length = args.optional_number();
        log.add_hex("card", handle);
        log.add("length", names_length ? std::to_string(*names_length) : "null");
        log.add("atr_length", atr_length ? std::to_string(*atr_length) : "null");
        const Card* card = card_of(handle);
        if (!card) {
            return {kScardErrInvalidHandle, {}};
        }
        if (card_state(*card) == CardState::absent) {
            return {kit::kScardWarnRemovedCard, {}};
        }
        // Sizes include both terminators: a reader named "AB" needs 4 bytes.
        std::string names = multi_string({card->reader});
        Answer answer;
        answer.status = fits(names_buffer, names_length, names.size());
        // The ATR length is checked only if the names fit. If either buffer is too short, both
        // data fields are sent as "-" while both sizes are still given.
        if (answer.status == kScardSuccess) {
            answer.status = fits(atr_buffer, atr_length, state_.atr.size());
        }
        bool deliver = answer.status == kScardSuccess;
        answer.add(names.size());
        answer.add(deliver && names_buffer ? hex_encode(names) : "-");
        answer.add(kCardSpecific);
        answer.add(card->protocol);
        answer.add(state_.atr.size());
        answer.add(deliver && atr_buffer ? hex_encode(state_.atr) : "-");
        return answer;
    }

    Answer control(Args& args, CallLine& log)
    {
        std::uint64_t handle = args.number();
        std::uint64_t code = args.number();
        std::string input = args.bytes();
        std::uint64_t output_size = args.number();
        log.add_hex("card", handle);
        log.add_hex("code", code);
        // Only the size of the input is logged, not its content.
        log.add("in", std::to_string(input.size()));
        log.add("out", std::to_string(output_size));
        if (!card_of(handle)) {
            return {kScardErrInvalidHandle, {}};
        }
        // A valid card accepts any control code and returns no output. The two fields are the
        // output size and its data.
        return {kScardSuccess, " 0 -"};
    }

    std::string state_path_;
    vscard::KitState state_;
    std::mt19937_64 random_;
    std::map<std::uint64_t, std::uint64_t> contexts_;  // context -> epoch at its creation
    // Entries from an earlier epoch can remain here, so look handles up through card_of() and not
    // directly.
    std::map<std::uint64_t, Card> cards_;
};

struct Options {
    std::uint64_t port = 0;
    std::string state_path;
    bool listen = true;
};

bool parse_options(int argc, char** argv, Options& options)
{
    // The environment gives defaults that the command line overrides. An unreadable port is not
    // refused here, since --port may still supply one.
    if (const char* port = std::getenv("VSCARD_PORT")) {
        kit::parse_number(port, options.port);
    }
    if (const char* state = std::getenv("VSCARD_STATE")) {
        options.state_path = state;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--no-listen") {
            options.listen = false;
        } else if (arg == "--port" && i + 1 < argc) {
            if (!kit::parse_number(argv[++i], options.port)) {
                return false;
            }
        } else if (arg == "--state" && i + 1 < argc) {
            options.state_path = argv[++i];
        } else {
            return false;
        }
    }
    // Checks the final values whatever their source, which makes the later cast to a 16-bit port
    // lossless.
    return options.port > 0 && options.port <= 65535 && !options.state_path.empty();
}

// Waits for the client to close first, so that the closed connection lingers
// on the client's port and never blocks a restarted server's bind.
void await_close(const kitnet::Socket& client)
{
    char scratch[256];
    // Whatever the client still sends is thrown away. The socket's time-out also applies to these
    // reads, so a client that stays connected does not hold up the server for good.
    while (kitnet::recv_some(client, scratch, sizeof scratch) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: vscard-server --port N --state PATH [--no-listen]\n", stderr);
        return 2;
    }
    // Recorded before the port is opened, so the process is listed in --no-listen mode and when
    // listening fails as well.
    kit::record_pid(options.state_path + ".pids");
    if (!options.listen) {
        // Keeps the process alive without opening the port.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (!kitnet::net_start()) {
        return 1;
    }
    kitnet::Socket listener = kitnet::listen_loopback(static_cast<std::uint16_t>(options.port));
    if (!listener.valid()) {
        std::fprintf(stderr, "vscard-server: cannot listen on 127.0.0.1:%llu\n",
                     static_cast<unsigned long long>(options.port));
        return 1;
    }
    // One object serves all connections, as a handle from one request must be found again in the
    // next. Requests run one after another on this thread, so its maps need no lock.
    Server server(options.state_path);
    for (;;) {
        kitnet::Socket client = kitnet::accept_client(listener);
        if (!client.valid()) {
            continue;
        }
        // Limits how long one silent client can keep the others waiting. If no complete line
        // arrives, the connection is dropped and nothing is logged.
        kitnet::set_io_timeout(client, 2000);
        std::string request;
        if (!kit::read_line(client, request)) {
            continue;
        }
        if (kitnet::send_all(client, server.answer(request))) {
            await_close(client);
        }
    }
}
