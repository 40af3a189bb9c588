// JSON-RPC 2.0 over a child process's pipes, framed as one JSON text per line:
// the Agent Client Protocol's transport.
//
// One reader thread parses every line and routes it: responses to the pending
// call with their id, notifications to the notification handler and the
// agent's own requests to the request handler. Both handlers are called on the
// reader thread, in arrival order, so a handler that waits holds the agent back
// instead of losing messages or reordering them; a request handler hands the
// request on (it is answered whenever its holder likes). Every message is read
// totally: a malformed one is reported to the fault handler and skipped, or
// answered with the protocol's error, and the connection goes on.
// One writer thread sends the queued messages in order. Both directions are
// bounded: a line longer than `max_line_bytes` ends the connection with
// "message too large", and a sender waits while the outbox holds more than
// `max_outbox_bytes`. A pending call always completes: with its answer, its
// time-out, abandonment, or the end of the connection, which fails every
// pending call with "connection closed" (or the failure that ended it).
// Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_util.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace kd {

inline constexpr std::string_view k_connection_closed_text = "connection closed";
inline constexpr std::string_view k_request_timed_out_text = "request timed out";
inline constexpr std::string_view k_message_too_large_text = "message too large";

inline constexpr int k_rpc_invalid_request = -32600;
inline constexpr int k_rpc_method_not_found = -32601;
inline constexpr int k_rpc_internal_error = -32603;

// An error answer's text: its message (its code when the message is empty),
// then ": " and the data as JSON indented by two spaces when it carries data.
std::string rpc_error_text(int code, std::string_view message, const Json* data);
// The protocol's standard message for a reserved code ("Internal error", ...).
std::string rpc_standard_message(int code);

struct ConnectionCore;

// One request of the agent to us. Answered once; dropped unanswered, it answers
// an internal error so the agent never waits forever.
class IncomingRequest {
public:
    IncomingRequest(std::weak_ptr<ConnectionCore> core, Json id);
    IncomingRequest(IncomingRequest&&) noexcept;
    IncomingRequest& operator=(IncomingRequest&&) noexcept;
    IncomingRequest(const IncomingRequest&) = delete;
    ~IncomingRequest();

    void respond(Json result);
    void respond_error(int code, std::string message, Json data = nullptr);

private:
    std::weak_ptr<ConnectionCore> m_core;
    Json* m_id = nullptr;  // owned; null once answered
};

struct ConnectionLimits {
    std::size_t max_line_bytes = 64 * 1024 * 1024;
    std::size_t max_outbox_bytes = 16 * 1024 * 1024;  // one larger message still goes alone
};

class Connection {
public:
    struct Handlers {
        std::function<void(const std::string& method, const Json& params)> notification;
        std::function<void(const std::string& method, const Json& params, IncomingRequest request)> request;
        std::function<void()> closed;  // once, after the last message has been routed
        // A message that was skipped or refused, in a few words; may repeat.
        std::function<void(const std::string& what)> fault;
    };

    // Takes over both descriptors: `write_fd` is the child's standard input,
    // `read_fd` its standard output.
    static std::shared_ptr<Connection> start(int write_fd, int read_fd, Handlers handlers,
                                             ConnectionLimits limits = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct PendingCall {
        std::int64_t id = -1;
        OneshotReceiver<Result<Json>> reply;  // a value, or an error text
    };
    // Sends a request; its answer arrives on `reply`.
    PendingCall send_request(std::string_view method, Json params);
    // Sends and waits; a time-out abandons the call with k_request_timed_out_text.
    Result<Json> request(std::string_view method, Json params, std::optional<Duration> timeout);
    // Forgets a pending call: its receiver gets the error "request cancelled".
    void abandon(std::int64_t id);
    Result<void> notify(std::string_view method, Json params);

    // Closes our end of the child's standard input; the reader ends once the
    // child closes its output. Idempotent.
    void close();
    bool is_closed() const;
    // What ended the connection when it was not the end of the child's output
    // (k_message_too_large_text); none otherwise.
    std::optional<std::string> failure() const;
    // Fires (the sender is dropped) once the reader has routed everything the
    // child wrote and failed the pending calls. One taker.
    OneshotReceiver<bool> take_end_signal();

private:
    explicit Connection(std::shared_ptr<ConnectionCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<ConnectionCore> m_core;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace kd
