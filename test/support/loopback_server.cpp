#include "test/support/loopback_server.h"

#include <httplib.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <stdexcept>

#include "test/support/sandbox.h"

namespace quillo::test {

namespace {

// The largest piece one write_piece call sends; a rate limit lowers it further.
constexpr std::size_t kPiece = 64 * 1024;

// Scrambles a 64-bit input into a pseudo-random word. body() calls it once per 8-byte word index,
// so bytes at any offset can be produced without generating the ones before them.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Either first with an optional last, or a suffix alone, meaning the last n bytes; first stays 0
// for a suffix.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;    // inclusive; absent for "first-"
    std::optional<std::uint64_t> suffix;  // "-n"
};

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // Digits only, at most 19 of them, so the value cannot overflow 64 bits. An empty string, a
    // sign or a space gives nullopt. "0042" gives 42.
    if (s.empty() || s.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// One range of "bytes=..."; lists of ranges are not served (the answer is the whole file).
std::optional<ByteRange> parse_range(const std::string& header) {
    // "bytes=100-199" gives first 100 and last 199. "bytes=100-" gives first 100 with no last.
    // "bytes=-500" gives suffix 500. "bytes=200-100", "bytes=-" and any list with a comma give
    // nullopt, and the request is then answered whole.
    std::string_view v(header);
    if (!v.starts_with("bytes=") || v.find(',') != v.npos) {
        return std::nullopt;
    }
    v.remove_prefix(6);
    std::size_t dash = v.find('-');
    if (dash == v.npos) {
        return std::nullopt;
    }
    ByteRange r;
    if (dash == 0) {
        r.suffix = parse_number(v.substr(1));
        return r.suffix ? std::optional(r) : std::nullopt;
    }
    auto first = parse_number(v.substr(0, dash));
    if (!first) {
        return std::nullopt;
    }
    r.first = *first;
    // Nothing after the dash means the range is open to the end of the file.
    if (dash + 1 < v.size()) {
        r.last = parse_number(v.substr(dash + 1));
        if (!r.last || *r.last < r.first) {
            return std::nullopt;
        }
    }
    return r;
}

// Bytes [offset, offset+length) of the resource. With content of size 10, offset 8 and length 5,
// this gives content bytes 8 and 9 followed by three zeros. Seeded resources continue their
// generated sequence instead.
std::string bytes_of(const Resource& r, std::uint64_t offset, std::uint64_t length) {
    if (r.content) {
        // Past the end (the extra-bytes fault) the file goes on with zeros.
        std::string out = offset < r.content->size()
                              ? r.content->substr(static_cast<std::size_t>(offset),
                                                  static_cast<std::size_t>(length))
                              : std::string();
        out.resize(static_cast<std::size_t>(length), '\0');
        return out;
    }
    return LoopbackServer::body(r.seed, offset, length);
}

// An HTTP-date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t time) {
    // Fixed English names indexed by tm_wday and tm_mon, so the text does not depend on the C
    // locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // Converts to UTC with the reentrant form, because several server threads call this at once.
    gmtime_r(&time, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return text;
}

// Compresses the whole input in memory. Adding 16 to windowBits 15 makes zlib write a gzip wrapper
// rather than a zlib one. The output buffer is sized from deflateBound with slack for one deflate
// call with Z_FINISH, then cut to total_out. A failed init throws.
std::string gzip(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace

// Compares names with strcasecmp, so "range" finds "Range". The first matching entry in the map's
// order wins.
std::optional<std::string> RequestRecord::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Shared with the request handler through a shared_ptr, so the handler lambda keeps it alive.
// Every field is guarded by mutex. changed wakes stalled streams and throttled streams, both on
// release_stalls and on shutdown.
struct LoopbackServer::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Resource> resources;
    std::map<std::string, std::pair<std::string, int>> redirects;
    // A queue per path. take_fault removes a fault when it uses it, so each fault affects one
    // request.
    std::map<std::string, std::deque<Fault>> faults;
    std::vector<RequestRecord> log;
    // Distinct "address:port" strings. Requests on one kept-alive connection share a port, so
    // connection_count counts connections rather than requests.
    std::set<std::string> remotes;
    std::size_t aborted = 0;
    std::size_t stalled = 0;
    std::uint64_t sent = 0;
    // Raised by release_stalls; a stalled stream resumes once this differs from the value it saw.
    std::uint64_t release_generation = 0;
    bool stopping = false;
    // The clock of answers that stamp themselves: 2026-01-01, a second on per answer.
    std::time_t stamp_clock = 1767225600;

    // The caller holds mutex. Takes the first queued fault whose range_start is unset or equals
    // start. With a queue of [{range_start 100}, {unset}], a request whose range starts at 0 takes
    // the second entry. A request with no start never takes a fault that has a range_start.
    std::optional<Fault> take_fault(const std::string& path, std::optional<std::uint64_t> start) {
        auto it = faults.find(path);
        if (it == faults.end()) {
            return std::nullopt;
        }
        for (auto f = it->second.begin(); f != it->second.end(); ++f) {
            if (!f->range_start || f->range_start == start) {
                Fault fault = *f;
                it->second.erase(f);
                return fault;
            }
        }
        return std::nullopt;
    }

    void handle(const httplib::Request& req, httplib::Response& res);
};

void LoopbackServer::State::handle(const httplib::Request& req, httplib::Response& res) {
    // The answer is ours to shape: keep the library from slicing it by the Range header.
    const_cast<httplib::Request&>(req).ranges.clear();

    // Held through logging, fault selection and header setup, and released at 382 before the body
    // streams.
    std::unique_lock lock(mutex);
    // The record is logged before any answer is chosen, so 404 and 401 answers appear in
    // requests() too; set_status also writes the status into log[index].
    std::size_t index = log.size();
    RequestRecord record{
        req.method, req.path, {}, req.remote_addr + ":" + std::to_string(req.remote_port), 0};
    // Skips the address entries the library adds to the headers; the address is kept in
    // record.remote instead.
    for (const auto& [name, value] : req.headers) {
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
            name != "LOCAL_PORT") {
            record.headers.emplace(name, value);
        }
    }
    log.push_back(std::move(record));
    remotes.insert(log.back().remote);
    auto set_status = [&](int status) {
        res.status = status;
        log[index].status = status;
    };

    // A redirect wins over any resource at the same path, and no queued fault is used.
    if (auto r = redirects.find(req.path); r != redirects.end()) {
        set_status(r->second.second);
        res.set_header("Location", r->second.first);
        return;
    }
    auto found = resources.find(req.path);
    if (found == resources.end()) {
        set_status(404);
        res.set_content("not found", "text/plain");
        return;
    }
    // Authorization is checked before faults are taken, so a 401 leaves the fault queue unchanged.
    if (const auto& wanted = found->second.authorization;
        wanted &&
        (!req.has_header("Authorization") || req.get_header_value("Authorization") != *wanted)) {
        set_status(401);
        res.set_header("WWW-Authenticate", "Basic realm=\"loopback\"");
        res.set_content("log in first", "text/plain");
        return;
    }
    std::optional<ByteRange> range;
    if (req.has_header("Range")) {
        range = parse_range(req.get_header_value("Range"));
    }
    // A suffix range or a request without a range has no start, so only faults without range_start
    // can match.
    std::optional<std::uint64_t> asked_start;
    if (range && !range->suffix) {
        asked_start = range->first;
    }
    std::optional<Fault> fault = take_fault(req.path, asked_start);
    Resource& resource = found->second;
    // ChangeEtag and Replace change the stored resource itself, so later requests see the new etag
    // or seed. This answer then goes on normally with the new values.
    if (fault && fault->kind == Fault::Kind::ChangeEtag) {
        resource.etag = fault->text;
    }
    if (fault && fault->kind == Fault::Kind::Replace) {
        resource.seed = static_cast<std::uint32_t>(fault->bytes);
    }
    // The copy lets the streaming code run without the lock while serve() replaces the stored
    // resource.
    const Resource r = resource;  // the answer uses this snapshot

    if (fault && fault->kind == Fault::Kind::Status) {
        set_status(fault->status);
        if (!fault->text.empty()) {
            res.set_header("Retry-After", fault->text);
        }
        res.set_content("try later", "text/plain");
        return;
    }
    if (fault && fault->kind == Fault::Kind::Redirect) {
        set_status(fault->status);
        res.set_header("Location", fault->text);
        return;
    }

    // The whole file is sent when there is no usable range, when the resource does not accept
    // ranges, or when an IgnoreRange fault applies.
    bool whole = !range || !r.ranges || (fault && fault->kind == Fault::Kind::IgnoreRange);
    if (!whole && req.has_header("If-Range")) {
        const std::string& validator = req.get_header_value("If-Range");
        // A value starting with a quote or "W/" is an etag, and a weak one never matches. Any
        // other value must equal last_modified exactly. A mismatch sends the whole file with
        // status 200.
        bool is_etag = validator.starts_with("\"") || validator.starts_with("W/");
        whole = is_etag ? validator != r.etag || validator.starts_with("W/")
                        : validator != r.last_modified;
    }
    std::uint64_t start = 0;
    std::uint64_t end = r.size;  // exclusive
    if (!whole) {
        if (range->suffix) {
            // For a size of 1000, "-300" starts at 700, and "-5000" starts at 0.
            start = r.size - std::min(*range->suffix, r.size);
        } else {
            start = range->first;
            // For a size of 1000, "100-199" gives start 100 and end 200, and "900-1999" is cut to
            // end 1000.
            end = range->last ? std::min(*range->last + 1, r.size) : r.size;
            // kToEnd ignores last and answers to the end of the file. A nonzero range_answer caps
            // the answer at that many bytes from start: "100-999" with 50 answers 100-149.
            if (r.range_answer == Resource::kToEnd) {
                end = r.size;
            } else if (r.range_answer != 0 && start < r.size) {
                end = std::min(end, start + r.range_answer);
            }
        }
        if (start >= r.size || (range->suffix && *range->suffix == 0)) {
            set_status(416);
            res.set_header("Content-Range", "bytes */" + std::to_string(r.size));
            return;
        }
    }

    if (!r.etag.empty()) {
        res.set_header("ETag", r.etag);
    }
    // Each answer gets a Date and Last-Modified one second later than the answer before, so a
    // Last-Modified validator taken from an earlier answer no longer matches.
    if (r.stamp_each_answer) {
        const std::string now = http_date(stamp_clock++);
        res.set_header("Date", now);
        res.set_header("Last-Modified", now);
    } else {
        res.set_header("Date", http_date(std::time(nullptr)));
        if (!r.last_modified.empty()) {
            res.set_header("Last-Modified", r.last_modified);
        }
    }
    if (r.ranges) {
        res.set_header("Accept-Ranges", "bytes");
    }
    // Set last, so the resource's own headers replace any header set above with the same name.
    for (const auto& [name, value] : r.headers) {
        res.set_header(name, value);
    }
    std::uint64_t length = end - start;
    if (whole) {
        set_status(200);
    } else {
        set_status(206);
        // WrongContentRange moves both ends of the stated range while the same bytes are sent.
        // "100-199" with a shift of 10 claims "110-209".
        std::uint64_t shift =
            fault && fault->kind == Fault::Kind::WrongContentRange ? fault->bytes : 0;
        res.set_header("Content-Range", "bytes " + std::to_string(start + shift) + "-" +
                                            std::to_string(end - 1 + shift) + "/" +
                                            std::to_string(r.size));
        // ExtraBytes makes the body longer than the Content-Range says; bytes_of supplies the
        // extra bytes.
        if (fault && fault->kind == Fault::Kind::ExtraBytes) {
            length += fault->bytes;
        }
    }
    // The compressed body is built in memory under the lock and skips streaming, so rate limits,
    // cut_every and stream faults do not apply to it.
    if (fault && fault->kind == Fault::Kind::Gzip) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(bytes_of(r, start, length)), "application/octet-stream");
        return;
    }
    // Streaming runs without the lock, so other requests and the counters are not held up by a
    // slow or stalled stream.
    lock.unlock();

    // Sends the answer piece by piece, applying the stream's fault and the rate cap.
    struct Stream {
        // Progress of this one answer. It is held by shared_ptr because the provider lambdas that
        // use it are copies.
        std::uint64_t sent = 0;
        std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    };
    auto stream = std::make_shared<Stream>();
    std::optional<Fault> stream_fault = fault;
    auto write_piece = [this, stream, stream_fault, r, start,
                        length](httplib::DataSink& sink) -> bool {
        // The point where this stream is cut. DropAfter and Stall cut it at the fault's byte
        // count, and cut_every caps every answer. With length 1000 and DropAfter 300, the call
        // after 300 bytes returns false and the connection is dropped.
        std::uint64_t limit = length;
        if (stream_fault && (stream_fault->kind == Fault::Kind::DropAfter ||
                             stream_fault->kind == Fault::Kind::Stall)) {
            limit = std::min(limit, stream_fault->bytes);
        }
        if (r.cut_every != 0) {
            limit = std::min(limit, r.cut_every);
        }
        // The cut point is reached before the whole length. A Stall first counts itself and waits
        // until release_stalls raises the generation or the server stops. Either way the stream is
        // then aborted.
        if (stream->sent >= limit && stream->sent < length) {
            std::unique_lock l(mutex);
            if (stream_fault && stream_fault->kind == Fault::Kind::Stall) {
                ++stalled;
                changed.notify_all();
                std::uint64_t generation = release_generation;
                changed.wait(l, [&] { return stopping || release_generation != generation; });
                --stalled;
            }
            ++aborted;
            return false;
        }
        std::uint64_t piece = std::min<std::uint64_t>(kPiece, limit - stream->sent);
        const std::uint64_t rate = stream_fault && stream_fault->kind == Fault::Kind::Throttle
                                       ? stream_fault->bytes
                                       : r.rate_limit;
        if (rate != 0) {
            // The piece is capped at a twentieth of the rate, and at least 1 byte. The call waits
            // until the time the bytes already sent would take at that rate. With a rate of
            // 100000, pieces are 5000 bytes, and after 20000 bytes the next piece is due 200 ms
            // after the stream began.
            piece = std::min<std::uint64_t>(piece, std::max<std::uint64_t>(1, rate / 20));
            auto due = stream->began + std::chrono::microseconds(stream->sent * 1'000'000 / rate);
            std::unique_lock l(mutex);
            // Waits on the condition variable rather than sleeping, so the destructor's notify can
            // end a throttled stream early.
            changed.wait_until(l, due, [&] { return stopping; });
            if (stopping) {
                ++aborted;
                return false;
            }
        }
        std::string bytes = bytes_of(r, start + stream->sent, piece);
        // A failed write, as when the client has gone, is counted as an abort.
        if (!sink.write(bytes.data(), bytes.size())) {
            std::lock_guard l(mutex);
            ++aborted;
            return false;
        }
        stream->sent += piece;
        {
            std::lock_guard l(mutex);
            // bytes_sent totals the bytes written by all streams together; the extra bytes of
            // ExtraBytes are included.
            sent += piece;
        }
        return true;
    };
    if (length == 0 && r.known_length) {
        res.set_content("", "application/octet-stream");  // a provider would send no length
    } else if (r.known_length) {
        res.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
                                 [write_piece](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     return write_piece(sink);
                                 });
    } else {
        // With no length, chunked encoding is used. The provider ends the body with sink.done()
        // once the full length has been sent.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [write_piece, stream, length](std::size_t, httplib::DataSink& sink) {
                if (stream->sent >= length) {
                    sink.done();
                    return true;
                }
                return write_piece(sink);
            });
    }
}

LoopbackServer::LoopbackServer()
    : state_(std::make_shared<State>()), server_(std::make_unique<httplib::Server>()) {
    // Each stalled or throttled stream holds a worker thread for as long as it waits, so 64
    // workers let many such streams run alongside other requests.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_keep_alive_max_count(100000);
    // The library waits this long on an idle kept-alive connection even while stopping, so a
    // client that outlives the server delays its destruction by up to this much.
    server_->set_keep_alive_timeout(1);
    server_->set_write_timeout(30, 0);
    server_->set_tcp_nodelay(true);
    // The lambda keeps State alive by its own shared_ptr, apart from this object.
    server_->Get(".*", [state = state_](const httplib::Request& req, httplib::Response& res) {
        state->handle(req, res);
    });
    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("loopback server: cannot bind");
    }
    port_ = static_cast<std::uint16_t>(port);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a quick destruction would hang.
    if (!wait_for([this] { return server_->is_running(); }, std::chrono::seconds(10))) {
        throw std::runtime_error("loopback server: accept loop did not start");
    }
}

// stopping is set under the lock and then notified, so stalled and throttled streams return false
// and free their workers. Then the server stops and its thread is joined.
LoopbackServer::~LoopbackServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    server_->stop();
    thread_.join();
}

std::string LoopbackServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

void LoopbackServer::serve(const std::string& path, Resource resource) {
    // The size of the given content replaces any size set in the resource.
    if (resource.content) {
        resource.size = resource.content->size();
    }
    std::lock_guard lock(state_->mutex);
    state_->resources[path] = std::move(resource);
}

void LoopbackServer::serve_redirect(const std::string& path, std::string location, int status) {
    std::lock_guard lock(state_->mutex);
    state_->redirects[path] = {std::move(location), status};
}

void LoopbackServer::push_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(state_->mutex);
    state_->faults[path].push_back(std::move(fault));
}

std::vector<RequestRecord> LoopbackServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->log;
}

// Filters a copy of the log that requests() takes under the lock.
std::vector<RequestRecord> LoopbackServer::requests_for(const std::string& path) const {
    std::vector<RequestRecord> out;
    for (RequestRecord& r : requests()) {
        if (r.path == path) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::size_t LoopbackServer::connection_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->remotes.size();
}

std::size_t LoopbackServer::aborted_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->aborted;
}

std::uint64_t LoopbackServer::bytes_sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->sent;
}

std::size_t LoopbackServer::stalled_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->stalled;
}

// Every stream stalled at this moment resumes and then aborts. A stream that stalls later waits
// for the next call.
void LoopbackServer::release_stalls() {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->release_generation;
    }
    state_->changed.notify_all();
}

// The output depends only on seed and position. Byte p is byte p%8 of the mixed value of
// (seed<<40) ^ (p/8), taken from the low end of that value. So body(s, 0, 16).substr(8) equals
// body(s, 8, 8).
std::string LoopbackServer::body(std::uint32_t seed, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    std::uint64_t salt = static_cast<std::uint64_t>(seed) << 40;
    std::uint64_t word = 0;
    // No word index equals this start value, so the first byte always computes its word.
    std::uint64_t word_index = ~0ull;
    for (std::uint64_t i = 0; i < length; ++i) {
        std::uint64_t p = offset + i;
        if (p / 8 != word_index) {
            word_index = p / 8;
            word = splitmix(salt ^ word_index);
        }
        out[i] = static_cast<char>(word >> (8 * (p % 8)));
    }
    return out;
}

}  // namespace quillo::test
