// The HTTP side: which request goes where, who may make it, and what it is
// answered with. libmicrohttpd parses; every request passes the same gates
// here: the route and its method, the same-origin check for requests that
// change something, then the session cookie.
#include "http.hpp"

#include "files.hpp"
#include "json.hpp"
#include "login_notes.hpp"
#include "messages.hpp"
#include "page.hpp"
#include "web_log.hpp"

#include "foundation/clock.hpp"
#include "foundation/report.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <string>
#include <string_view>

namespace qg::web {

namespace {

enum class Route { page, favicon, token_login, pin_login, session, logout, list, file, upload_status, upload, mkdir, remove };

struct RouteRow {
    std::string_view path;
    std::string_view method;
    Route route;
    bool session;  // needs a logged-in browser
};

constexpr RouteRow kRoutes[] = {
    {"/", "GET", Route::page, false},
    {"/favicon.ico", "GET", Route::favicon, false},
    {kWebLoginPath, "GET", Route::token_login, false},
    {"/api/login", "POST", Route::pin_login, false},
    // Whether the browser is logged in, asked without a refusal: a browser
    // lists every refused request among its console's errors.
    {"/api/session", "GET", Route::session, false},
    {"/api/logout", "POST", Route::logout, true},
    {"/api/list", "GET", Route::list, true},
    {"/api/file", "GET", Route::file, true},
    {"/api/upload", "GET", Route::upload_status, true},
    {"/api/upload", "PUT", Route::upload, true},
    {"/api/mkdir", "POST", Route::mkdir, true},
    {"/api/delete", "POST", Route::remove, true},
};

// The page holds its style and script; it may reach nothing but its own
// server, and no other site may frame it.
constexpr char kPagePolicy[] = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                               "img-src data:; connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                               "base-uri 'none'";

// What one request carries from its first call to its last.
struct Request {
    Route route = Route::page;
    std::string address;
    std::string body;        // of a PIN login
    bool body_too_large = false;
    bool receiving = false;  // chunk was begun and is not finished or abandoned
    bool refused = false;    // the rest of the body is dropped, then refusal answers
    std::size_t dropped = 0;
    Reply refusal;
    Chunk chunk;
};

std::string client_address(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* address = info->client_addr;
        if (address->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
        else if (address->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string_view value_of(MHD_Connection* connection, MHD_ValueKind kind, std::string_view key)
{
    const char* value = nullptr;
    std::size_t size = 0;
    if (MHD_lookup_connection_value_n(connection, kind, key.data(), key.size(), &value, &size) != MHD_YES ||
        value == nullptr)
        return {};
    return std::string_view(value, size);
}

std::string_view argument(MHD_Connection* connection, std::string_view key)
{
    return value_of(connection, MHD_GET_ARGUMENT_KIND, key);
}

// Changing requests must come from the page itself: a browser names the
// page's origin, and it is the host the request was sent to.
bool same_origin(MHD_Connection* connection)
{
    std::string_view host = value_of(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    std::string_view origin = value_of(connection, MHD_HEADER_KIND, "Origin");
    constexpr std::string_view kScheme = "http://";
    return !host.empty() && origin.size() == kScheme.size() + host.size() && origin.substr(0, kScheme.size()) == kScheme &&
           origin.substr(kScheme.size()) == host;
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response)
{
    if (response == nullptr)
        return MHD_NO;
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Response* json_response(const Reply& reply)
{
    MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return nullptr;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (reply.retry_after != 0)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(reply.retry_after).c_str());
    return response;
}

MHD_Result send(MHD_Connection* connection, const Reply& reply)
{
    return queue(connection, reply.status, json_response(reply));
}

// A response that gives the browser its session cookie; the text is wiped
// once libmicrohttpd holds its copy.
void add_session_cookie(MHD_Response* response, const char* session)
{
    char cookie[128];
    std::snprintf(cookie, sizeof cookie, "%s=%s; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, session);
    MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie);
    OPENSSL_cleanse(cookie, sizeof cookie);
}

MHD_Result send_page(MHD_Connection* connection)
{
    MHD_Response* response = MHD_create_response_from_buffer(kPage.size(), const_cast<char*>(kPage.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "Content-Security-Policy", kPagePolicy);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    // The login address carries a token; no page it leads to learns it.
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    return queue(connection, MHD_HTTP_OK, response);
}

MHD_Result send_empty(MHD_Connection* connection, unsigned status)
{
    return queue(connection, status, MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT));
}

MHD_Result redirect(MHD_Connection* connection, const char* to, const char* session)
{
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, to);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    if (session != nullptr)
        add_session_cookie(response, session);
    return queue(connection, MHD_HTTP_SEE_OTHER, response);
}

void log_refusal(const Request& request, const char* method, const char* url, const Reply& reply)
{
    // The URL goes without its query: a token may be in it.
    log_event("requests refused", request.address,
              request.address + ": " + method + " " + url + " refused with " + std::to_string(reply.status));
}

MHD_Result refuse(MHD_Connection* connection, const Request& request, const char* method, const char* url,
                  const Reply& reply)
{
    log_refusal(request, method, url, reply);
    return send(connection, reply);
}

MHD_Result token_login(Service& service, MHD_Connection* connection, const Request& request)
{
    if (!service.keys.use_token(argument(connection, "token"))) {
        log_event("used or expired codes", request.address,
                  request.address + ": refused a login code that was used or has expired");
        return redirect(connection, "/?login=used", nullptr);
    }
    const char* session = service.keys.open_session();
    if (session == nullptr)
        return send(connection, refusal_for(EAGAIN));
    log_line("%s: logged in with the code", request.address.c_str());
    keep_login(request.address, "code");
    return redirect(connection, "/", session);
}

Reply too_many_pins(std::int64_t left_ms)
{
    char line[160];
    std::snprintf(line, sizeof line, text::kTooManyPins, static_cast<long long>((left_ms + 999) / 1000));
    return refusal(MHD_HTTP_TOO_MANY_REQUESTS, line);
}

MHD_Result pin_login(Service& service, MHD_Connection* connection, Request& request)
{
    std::string pin;
    bool parsed = !request.body_too_large && json_string_member(request.body, "pin", pin);
    OPENSSL_cleanse(request.body.data(), request.body.size());
    if (!parsed)
        return refuse(connection, request, "POST", "/api/login", refusal(MHD_HTTP_BAD_REQUEST, text::kLoginBody));
    std::int64_t now = monotonic_ms();
    if (std::int64_t left = service.penalties.shut_out(request.address, now)) {
        OPENSSL_cleanse(pin.data(), pin.size());
        log_event("logins refused for wrong PINs", request.address,
                  request.address + ": refused a PIN: too many wrong PINs");
        keep_penalised(request.address, static_cast<unsigned>((left + 999) / 1000));
        return send(connection, too_many_pins(left));
    }
    bool right = service.keys.pin_matches(pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!right) {
        bool shut = service.penalties.failed(request.address, now);
        log_event("wrong PINs", request.address, request.address + ": wrong PIN");
        keep_wrong_pin(request.address);
        if (shut)
            return send(connection, too_many_pins(service.penalties.shut_out(request.address, now)));
        return send(connection, refusal(MHD_HTTP_FORBIDDEN, text::kWrongPin));
    }
    const char* session = service.keys.open_session();
    if (session == nullptr)
        return send(connection, refusal_for(EAGAIN));
    MHD_Response* response = json_response(Reply{});
    if (response == nullptr)
        return MHD_NO;
    add_session_cookie(response, session);
    log_line("%s: logged in with the PIN", request.address.c_str());
    keep_login(request.address, "PIN");
    return queue(connection, MHD_HTTP_OK, response);
}

MHD_Result logout(Service& service, MHD_Connection* connection, const Request& request)
{
    service.keys.close_session(value_of(connection, MHD_COOKIE_KIND, kSessionCookie));
    MHD_Response* response = json_response(Reply{});
    if (response == nullptr)
        return MHD_NO;
    char cookie[96];
    std::snprintf(cookie, sizeof cookie, "%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", kSessionCookie);
    MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, cookie);
    log_line("%s: logged out", request.address.c_str());
    return queue(connection, MHD_HTTP_OK, response);
}

// RFC 5987: filename*=UTF-8''name, every byte beyond the safe ones escaped.
std::string disposition(std::string_view name)
{
    std::string out = "attachment; filename*=UTF-8''";
    for (char c : name) {
        unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            std::strchr("!#$&+-.^_`|~", c) != nullptr) {
            out += c;
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            out += escape;
        }
    }
    return out;
}

MHD_Result download(Service& service, MHD_Connection* connection, const Request& request, const char* url)
{
    Download file;
    Reply refused;
    if (open_download(service.tree, argument(connection, "path"), file, refused) != 0)
        return refuse(connection, request, "GET", url, refused);
    MHD_Response* response = MHD_create_response_from_fd64(file.size, file.file.get());
    if (response == nullptr)
        return MHD_NO;
    file.file.release();  // the response closes it
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition(file.name).c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    return queue(connection, MHD_HTTP_OK, response);
}

UploadQuery upload_query(MHD_Connection* connection)
{
    return UploadQuery{argument(connection, "path"), argument(connection, "id"), argument(connection, "size"),
                       argument(connection, "offset")};
}

long long content_length(MHD_Connection* connection)
{
    std::string_view text = value_of(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    long long length = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return -1;
    return length;
}

// The first call of a request: its headers have come, its body has not.
MHD_Result first_call(Service& service, MHD_Connection* connection, Request& request, const char* url,
                      const char* method)
{
    std::string_view path = url;
    std::string_view verb = method;
    if (verb == MHD_HTTP_METHOD_HEAD)
        verb = MHD_HTTP_METHOD_GET;
    const RouteRow* row = nullptr;
    bool known = false;
    for (const RouteRow& candidate : kRoutes) {
        if (candidate.path != path)
            continue;
        known = true;
        if (candidate.method == verb)
            row = &candidate;
    }
    if (!known)
        return refuse(connection, request, method, url, refusal(MHD_HTTP_NOT_FOUND, text::kNotFound));
    if (row == nullptr)
        return refuse(connection, request, method, url, refusal(MHD_HTTP_METHOD_NOT_ALLOWED, text::kMethod));
    if (verb != MHD_HTTP_METHOD_GET && !same_origin(connection))
        return refuse(connection, request, method, url, refusal(MHD_HTTP_FORBIDDEN, text::kForeignOrigin));
    if (row->session && !service.keys.has_session(value_of(connection, MHD_COOKIE_KIND, kSessionCookie)))
        return refuse(connection, request, method, url, refusal(MHD_HTTP_UNAUTHORIZED, text::kLoginFirst));
    request.route = row->route;
    if (row->route == Route::pin_login && content_length(connection) > static_cast<long long>(kLoginBodyLimit))
        return refuse(connection, request, method, url, refusal(kStatusTooLarge, text::kLoginBody));
    if (row->route == Route::upload) {
        // Checked before the body comes: a chunk that is refused is
        // answered at once, not after megabytes.
        Reply refused;
        if (service.uploads.begin(service.tree, upload_query(connection), content_length(connection), monotonic_ms(),
                                  request.chunk, refused) != 0)
            return refuse(connection, request, method, url, refused);
        request.receiving = true;
    }
    return MHD_YES;
}

// The last call: the body has come. Answered only now, a request leaves
// its connection open for the next one.
MHD_Result last_call(Service& service, MHD_Connection* connection, Request& request, const char* url,
                     const char* method)
{
    if (request.refused)
        return refuse(connection, request, method, url, request.refusal);
    switch (request.route) {
    case Route::page:
        return send_page(connection);
    case Route::favicon:
        return send_empty(connection, MHD_HTTP_NO_CONTENT);
    case Route::token_login:
        return token_login(service, connection, request);
    case Route::pin_login:
        return pin_login(service, connection, request);
    case Route::session: {
        bool in = service.keys.has_session(value_of(connection, MHD_COOKIE_KIND, kSessionCookie));
        return send(connection, Reply{MHD_HTTP_OK, in ? "{\"session\":true}" : "{\"session\":false}"});
    }
    case Route::logout:
        return logout(service, connection, request);
    case Route::list:
        return send(connection, list_folder(service.tree, argument(connection, "path")));
    case Route::file:
        return download(service, connection, request, url);
    case Route::upload_status:
        return send(connection, service.uploads.status(service.tree, upload_query(connection)));
    case Route::upload: {
        request.receiving = false;
        Reply reply = service.uploads.finish(request.chunk, monotonic_ms());
        if (reply.status != MHD_HTTP_OK)
            return refuse(connection, request, method, url, reply);
        return send(connection, reply);
    }
    case Route::mkdir:
        return send(connection, make_folder(service.tree, argument(connection, "path")));
    case Route::remove:
        return send(connection, remove_entry(service.tree, argument(connection, "path")));
    }
    return MHD_NO;
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* data, size_t* size, void** state)
{
    Service& service = *static_cast<Service*>(context);
    auto* request = static_cast<Request*>(*state);
    if (request == nullptr) {
        request = new Request;
        request->address = client_address(connection);
        *state = request;
        return first_call(service, connection, *request, url, method);
    }
    if (*size != 0) {
        if (request->route == Route::pin_login) {
            if (request->body.size() + *size > kLoginBodyLimit)
                request->body_too_large = true;
            else
                request->body.append(data, *size);
        } else if (request->refused) {
            // A body that goes on and on after its refusal is cut off.
            request->dropped += *size;
            if (request->dropped > kMaxChunk)
                return MHD_NO;
        } else if (request->receiving && service.uploads.write(request->chunk, data, *size, request->refusal) != 0) {
            // Nothing more is written. libmicrohttpd answers only once the
            // body is in: the rest is read and dropped.
            service.uploads.abandon(request->chunk, monotonic_ms());
            request->receiving = false;
            request->refused = true;
        }
        *size = 0;
        return MHD_YES;
    }
    return last_call(service, connection, *request, url, method);
}

void on_completed(void* context, MHD_Connection* /*connection*/, void** state, MHD_RequestTerminationCode /*why*/)
{
    Service& service = *static_cast<Service*>(context);
    auto* request = static_cast<Request*>(*state);
    if (request == nullptr)
        return;
    if (request->receiving)
        service.uploads.abandon(request->chunk, monotonic_ms());
    OPENSSL_cleanse(request->body.data(), request->body.size());
    delete request;
    *state = nullptr;
}

// What libmicrohttpd logs comes of what clients do, and may come once a
// connection: repeats are counted and summed up.
void on_library_log(void* /*context*/, const char* format, va_list args)
{
    char text[512];
    int length = std::vsnprintf(text, sizeof text, format, args);
    if (length <= 0)
        return;
    std::string line(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    log_event("times \"" + line + "\"", "clients", line);
}

}  // namespace

MHD_Daemon* start_http(Service& service)
{
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, on_request, &service,
        // First, so that the options' own complaints come to our log too.
        MHD_OPTION_EXTERNAL_LOGGER, on_library_log, nullptr,
        MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
        MHD_OPTION_CONNECTION_TIMEOUT, service.options.idle_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, &service,
        // The server ignores SIGPIPE itself; told so, the library sends
        // files with sendfile instead of copying them through its buffer.
        MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1,
        MHD_OPTION_END);
    if (daemon == nullptr)
        report_error("cannot start the HTTP server: %s", std::strerror(errno));
    return daemon;
}

void take_connections(MHD_Daemon* daemon, int listener)
{
    static const std::string kFull = [] {
        std::string body = error_json(text::kNoPlace);
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
               "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }();
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        if (info != nullptr && info->num_connections < kConnectionLimit) {
            // It closes the connection itself when it refuses it.
            MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&peer), length);
            continue;
        }
        char address[INET6_ADDRSTRLEN] = "?";
        if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, address, sizeof address);
        log_event("connections refused", address,
                  std::string(address) + ": refused a connection: every place is taken");
        ssize_t sent = ::send(fd, kFull.data(), kFull.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)sent;
        ::close(fd);
    }
}

}  // namespace qg::web
