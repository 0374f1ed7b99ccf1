/*
 * Answers the HTTP control API: one request becomes a ControlAnswer, or an AwaitQuiet or
 * StreamEvents for the caller to carry out. serveControl checks Origin and Host, tries the
 * viewer's files, then finds the row of the resources table that fits the path and checks method,
 * query and content type before it calls the row's handler. A handler reads what it needs from
 * path and body, calls the Steering and turns the outcome, or its Refusal, into JSON. Input is
 * checked before the Steering is asked to change anything, and the state lives there, not here.
 */
#include "localclient/control_api.hpp"

#include "localclient/codec.hpp"
#include "localclient/json_out.hpp"
#include "localclient/latency.hpp"
#include "localclient/options.hpp"
#include "localclient/viewer_files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace localclient {

namespace {

using Json = nlohmann::json;

// The two members left empty are the allowed methods and the content type; serveControl fills in
// the first for a 405 and the second for a viewer file.
ControlAnswer refuse(int status, std::string_view text) {
    return {status, errorBody(text), {}, {}};
}

ControlAnswer ok(std::string body) {
    return {200, std::move(body), {}, {}};
}

// Maps ASCII letters and leaves other bytes alone, whatever the locale, which is what header names
// and host names need.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first: this form of std::equal reads as many characters of b as a
    // has, and would run past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The values of header `name`, in order.
std::vector<std::string_view> headerValues(ControlRequest const& request, std::string_view name) {
    // The views borrow the request's text, so they must not be kept longer than the request. A
    // header sent twice gives two values, which lets serveControl refuse a repeated Host or
    // Content-Type.
    std::vector<std::string_view> values;
    for (auto const& [key, value] : request.headers)
        if (equalNoCase(key, name)) values.push_back(trimmed(value));
    return values;
}

// Whether `host` (a Host header's value) names the control server: its own address, or
// localhost, 127.0.0.1 or [::1], each with the control port or none.
bool hostAllowed(std::string_view host, ControlAddress const& address) {
    auto const port = std::to_string(address.port);
    std::string own = address.host;
    // An IPv6 address is bracketed in a Host header, as its own colons would otherwise run into
    // the port's: "::1" is compared as "[::1]".
    if (own.find(':') != std::string::npos) own = "[" + own + "]";
    for (std::string_view const name : {std::string_view(own), std::string_view("localhost"),
                                        std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
        // A name that is not a prefix of the host is passed over; the size test comes first so
        // that the prefix can be cut at full length.
        if (host.size() < name.size() || !equalNoCase(host.substr(0, name.size()), name)) continue;
        auto const rest = host.substr(name.size());
        // What follows the name must be nothing or exactly the port. With port 8080,
        // "localhost:8080" leaves ":8080" and passes, while "localhost.example" leaves ".example"
        // and goes on to the next name.
        if (rest.empty() || rest == ":" + port) return true;
    }
    return false;
}

// Whether `origin` (an Origin header's value) is the control server's own: http:// and the
// control address, localhost, 127.0.0.1 or [::1], with the control port. A page it served
// sends that; a page of any other site (or a file's, "null") is refused.
bool originOwn(std::string_view origin, ControlAddress const& address) {
    auto const port = ":" + std::to_string(address.port);
    std::string own = address.host;
    if (own.find(':') != std::string::npos) own = "[" + own + "]";
    for (std::string_view const name : {std::string_view(own), std::string_view("localhost"),
                                        std::string_view("127.0.0.1"), std::string_view("[::1]")})
        if (equalNoCase(origin, "http://" + std::string(name) + port)) return true;
    return false;
}

bool isJsonType(std::string_view contentType) {
    // Parameters after the ';' are ignored, so "application/json; charset=utf-8" counts as JSON;
    // without a ';' substr takes the whole value.
    auto const semicolon = contentType.find(';');
    return equalNoCase(trimmed(contentType.substr(0, semicolon)), "application/json");
}

// A number in a path or a query: decimal digits only, at most `max`.
std::optional<std::uint64_t> parseCount(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
    // unread. Leading zeros within that length are fine: "007" is 7.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char const c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Twenty digits can still overflow, as 99999999999999999999 does; from_chars then reports an
    // error and the result is nothing rather than a wrapped number.
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        // Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part.
        // resourceAt relies on this, so a trailing slash adds a segment and changes which pattern
        // fits.
        auto const at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == text.npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// What is shown of text from the request in an error: as it came, in quotes, cut short.
std::string quotedInput(std::string_view text) {
    std::string out = "\"";
    out += text.substr(0, 64);
    if (text.size() > 64) out += "...";
    out += '"';
    return out;
}

std::string signedMilliseconds(double ms) {
    // JSON has no way to write NaN or infinity, so such a value is written as 0.
    if (!std::isfinite(ms)) return "0";
    // Rounding to whole nanoseconds comes before the sign test, so 1.5 becomes 1500000 ns and a
    // tiny negative such as -0.0000001 becomes 0 and gets no minus sign.
    auto const ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6)));
    // The sign is written here and the magnitude passed on, so jsonMilliseconds is given no
    // negative duration.
    if (ns.count() < 0) return "-" + jsonMilliseconds(-ns);
    return jsonMilliseconds(ns);
}

std::string modelJson(ModelView const& model) {
    std::string out = "{";
    // The first member is written out by hand, and the append helpers write the members that come
    // after it; the other builders here keep to the same order.
    appendJsonString(out, "latency");
    out += ':';
    appendJsonString(out, model.latency);
    appendRaw(out, "loss", formatDecimal(model.loss));
    appendField(out, "seed", model.seed);
    out += '}';
    return out;
}

std::string linkJson(LinkView const& link) {
    std::string out = "{\"from\":" + std::to_string(link.from);
    appendField(out, "to", link.to);
    // A setting the link does not have of its own is left out of the object, so a reader can tell
    // "not set" from a set value such as a loss of 0.
    if (link.settings.latency) appendField(out, "latency", *link.settings.latency);
    if (link.settings.loss) appendRaw(out, "loss", formatDecimal(*link.settings.loss));
    if (link.settings.down) appendRaw(out, "down", *link.settings.down ? "true" : "false");
    out += '}';
    return out;
}

std::string networkJson(NetworkView const& view) {
    // Built piece by piece in a fixed order; each array and object opened in a literal is closed
    // by a later literal, so a new member must go between the right two.
    std::string out = "{\"clock\":{\"mode\":";
    out += view.manualClock ? "\"manual\"" : "\"real\"";
    appendRaw(out, "now_ms", signedMilliseconds(view.nowMs));
    out += '}';
    appendRaw(out, "model", modelJson(view.model));
    appendRaw(out, "held", view.held ? "true" : "false");
    appendField(out, "pending", view.pending);
    out += ",\"endpoints\":[";
    for (std::size_t i = 0; i < view.endpoints.size(); ++i) {
        auto const& endpoint = view.endpoints[i];
        if (i != 0) out += ',';
        out += "{\"endpoint\":" + std::to_string(endpoint.endpoint);
        appendField(out, "url", endpoint.url);
        appendField(out, "address", formatHexAddress(endpoint.address));
        appendRaw(out, "up", endpoint.up ? "true" : "false");
        out += ",\"connections\":[";
        for (std::size_t k = 0; k < endpoint.connections.size(); ++k) {
            if (k != 0) out += ',';
            out += std::to_string(endpoint.connections[k]);
        }
        out += "],\"faults\":" + jsonStringArray(endpoint.faults) + "}";
    }
    out += "],\"links\":[";
    for (std::size_t i = 0; i < view.links.size(); ++i) {
        if (i != 0) out += ',';
        out += linkJson(view.links[i]);
    }
    out += "],\"faults\":{";
    for (std::size_t i = 0; i < view.connectionFaults.size(); ++i) {
        auto const& entry = view.connectionFaults[i];
        if (i != 0) out += ',';
        // JSON object keys must be strings, so the connection number is turned into text before it
        // is quoted; the names below are keyed the same way.
        appendJsonString(out, std::to_string(entry.connection));
        out += ':' + jsonStringArray(entry.faults);
    }
    out += "},\"names\":{";
    for (std::size_t i = 0; i < view.names.size(); ++i) {
        if (i != 0) out += ',';
        appendJsonString(out, std::to_string(view.names[i].first));
        out += ':';
        appendJsonString(out, view.names[i].second);
    }
    out += "}}";
    return out;
}

std::string deliveriesJson(std::vector<DeliveryView> const& deliveries) {
    std::string out = "[";
    for (std::size_t i = 0; i < deliveries.size(); ++i) {
        auto const& delivery = deliveries[i];
        if (i != 0) out += ',';
        out += '{';
        appendJsonString(out, "message");
        out += ':';
        appendJsonString(out, delivery.message);
        appendField(out, "from", delivery.from);
        appendField(out, "to", delivery.to);
        // The due time may be negative, which is why it goes through signedMilliseconds.
        appendRaw(out, "due_in_ms", signedMilliseconds(delivery.dueInMs));
        appendRaw(out, "held", delivery.held ? "true" : "false");
        out += '}';
    }
    out += ']';
    return out;
}

// A body checked to be a JSON object with only the fields a resource takes: the object (empty
// for no body), or the refusal.
std::variant<Json, ControlAnswer> parseBody(std::string_view body,
                                            std::initializer_list<std::string_view> fields) {
    // No body and "{}" mean the same to a handler. A resource that needs a field therefore refuses
    // both with its own message.
    if (trimmed(body).empty()) return Json::object();
    // The parser takes a NUL for the end of its input: a body is one JSON value and nothing
    // after it, and JSON has no raw NUL anywhere.
    if (auto const nul = body.find('\0'); nul != body.npos)
        return refuse(400, "the body is not valid JSON: a NUL byte at offset " +
                               std::to_string(nul));
    // A key given twice in one object would be taken last-wins, unseen: refused, named.
    std::vector<std::vector<std::string>> keys; // of each object open, innermost last
    // Holds the first repeated key found, at any depth; later ones do not replace it, so the
    // refusal names the earliest.
    std::optional<std::string> twice;
    // The parser calls this as it reads. Each object pushes its own list of keys and pops it at
    // its end, so {"a":{"b":1},"b":2} is fine, while {"a":1,"a":2} sets twice to "a".
    auto const each = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == Json::parse_event_t::key && !keys.empty() && !twice) {
            auto const& key = parsed.get_ref<std::string const&>();
            auto& seen = keys.back();
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                twice = key;
            else
                seen.push_back(key);
        }
        // Returning true keeps the value just parsed; false would drop it from the result.
        return true;
    };
    // The last argument turns exceptions off: bad input gives a discarded value, tested next. That
    // test has to come before the one for twice, so a broken body is reported as invalid even if a
    // key was repeated before the break.
    auto json = Json::parse(body.begin(), body.end(), each, false);
    if (json.is_discarded()) return refuse(400, "the body is not valid JSON");
    if (twice) return refuse(400, "the key " + quotedInput(*twice) + " is given twice");
    // Must come before the loop over items(), which also walks arrays and would report their
    // indexes as field names.
    if (!json.is_object()) return refuse(400, "the body must be a JSON object");
    for (auto const& item : json.items()) {
        if (std::find(fields.begin(), fields.end(), item.key()) != fields.end()) continue;
        std::string text = "unknown field " + quotedInput(item.key());
        // The refusal lists the accepted fields, so that a misspelled one can be put right from
        // the answer alone; an empty list gets its own wording.
        if (fields.size() == 0) {
            text += ": this resource takes no fields";
        } else {
            text += " (the fields are";
            bool first = true;
            for (auto const field : fields) {
                text += first ? " " : ", ";
                text += field;
                first = false;
            }
            text += ')';
        }
        return refuse(400, text);
    }
    return json;
}

// The field `name` of `body` as a latency in --latency syntax; nothing when absent.
std::variant<std::optional<DelayDistribution>, ControlAnswer> latencyField(Json const& body,
                                                                           char const* name) {
    // find works by key on an object, and parseBody lets nothing but an object through. Absent
    // gives an empty optional, but an explicit null is present and is refused as no string.
    auto const it = body.find(name);
    if (it == body.end()) return std::optional<DelayDistribution>{};
    if (!it->is_string())
        return refuse(400, std::string(name) +
                               ": a string in --latency syntax (fixed:MS, uniform:MIN,MAX, "
                               "exp:MEAN or exp:MEAN,HOPS)");
    auto parsed = parseLatency(it->get_ref<std::string const&>());
    // The parser's own reason is passed on, with the field's name in front.
    if (!parsed.distribution) return refuse(400, std::string(name) + ": " + parsed.error);
    return std::move(parsed.distribution);
}

std::variant<std::optional<LossPercent>, ControlAnswer> lossField(Json const& body) {
    auto const it = body.find("loss");
    if (it == body.end()) return std::optional<LossPercent>{};
    // Whole and fractional numbers both count, so 5 and 0.5 are read alike; a wrong type and a
    // number that LossPercent::of turns down end in the same refusal.
    auto const loss = it->is_number() ? LossPercent::of(it->get<double>()) : std::nullopt;
    if (!loss) return refuse(400, "loss: a number of percent from 0 to 100");
    return loss;
}

// The field "faults": an array of faults in --fault syntax that go together (none clears them).
std::variant<FaultSet, ControlAnswer> faultsField(Json const& body) {
    auto const it = body.find("faults");
    // Unlike latency and loss, this field is required. An empty body therefore does not clear the
    // faults by accident: that takes {"faults": []} or a DELETE.
    if (it == body.end() || !it->is_array())
        return refuse(400, "faults: an array of faults in --fault syntax (e.g. {\"faults\": "
                           "[\"fragment:7\", \"ping:50\"]})");
    FaultSet set;
    for (auto const& item : *it) {
        if (!item.is_string()) return refuse(400, "faults: each fault a string in --fault syntax");
        auto parsed = parseFault(item.get_ref<std::string const&>());
        if (auto const* error = std::get_if<std::string>(&parsed))
            return refuse(400, "faults: " + *error);
        // Faults go in one by one, so add can weigh each against those before it. The first one
        // turned down ends the request, and the part-built set is dropped.
        if (auto const refused = set.add(std::move(std::get<Fault>(parsed))))
            return refuse(400, "faults: " + *refused);
    }
    return set;
}

// A count out of the JSON body: a whole number from 0 to `max`.
std::optional<std::uint64_t> wholeNumber(Json const& value, std::uint64_t max) {
    // The parser stores a whole number without a minus sign as unsigned, so this is the usual
    // branch. It must come first, because is_number_integer is true for unsigned values too.
    if (value.is_number_unsigned()) {
        auto const n = value.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    if (value.is_number_integer()) {
        auto const n = value.get<std::int64_t>();
        // The sign is tested before the cast, as -1 cast to unsigned would be a huge number. A
        // value written as 5.0 is a float to the parser, reaches neither branch and is refused.
        return n >= 0 && static_cast<std::uint64_t>(n) <= max
                   ? std::optional(static_cast<std::uint64_t>(n))
                   : std::nullopt;
    }
    return std::nullopt;
}

// A close code that a server may send: not 1004 (reserved), 1005, 1006 or 1015 (never sent).
bool serverCloseCode(std::uint64_t code) {
    // The gaps matter as much as the ranges: 999, 1016 to 2999 and 5000 up fail as well.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
           (code >= 3000 && code <= 4999);
}

ControlAnswer refusal(Refusal const& refusal) {
    return refuse(refusal.status, refusal.text);
}

// The body is made by the caller before the outcome is known, so it may hold only what the request
// said; on a Refusal it is dropped.
ControlAnswer done(Outcome<Done> const& outcome, std::string body = "{}") {
    if (auto const* no = std::get_if<Refusal>(&outcome)) return refusal(*no);
    return ok(std::move(body));
}

// An endpoint number out of a path: 404 for what is no number.
std::variant<std::size_t, ControlAnswer> endpointOf(std::string_view text) {
    // This checks form and range alone. A number in range goes to the steering, and a Refusal from
    // there becomes the answer.
    auto const n = parseCount(text, maxEndpoints);
    if (!n) return refuse(404, "no endpoint " + quotedInput(text));
    return static_cast<std::size_t>(*n);
}

// A connection number out of a path: 404 for what is no number.
std::variant<ConnectionId, ControlAnswer> connectionOf(std::string_view text) {
    // The bound is the type's own maximum, so what fails here is text that is not digits or does
    // not fit 64 bits.
    auto const n = parseCount(text, std::numeric_limits<std::uint64_t>::max());
    if (!n) return refuse(404, "no connection " + quotedInput(text));
    return static_cast<ConnectionId>(*n);
}

// What a resource's handler is given: the request, its path's segments, the value of the
// query parameter its row names (when the request gives it) and the steering.
struct Call {
    // References and views into the request being served: a Call must not outlive the serveControl
    // call that made it, so a handler copies what its result has to keep.
    ControlRequest const& request;
    std::vector<std::string_view> const& segments;
    std::optional<std::uint64_t> query;
    Steering& steering;
};

// The refusal of a body with any field, for the resources that take none.
std::optional<ControlAnswer> refusedFields(Call const& call) {
    // No body and an empty object pass; broken JSON, a non-object or any field gives the refusal
    // from parseBody. Returning nothing means the handler may go on.
    auto parsed = parseBody(call.request.body, {});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    return std::nullopt;
}

// The resources, one function each.

ControlResult getNetwork(Call const& call) {
    if (auto refused = refusedFields(call)) return *refused;
    return ok(networkJson(call.steering.network()));
}

ControlResult getDeliveries(Call const& call) {
    if (auto refused = refusedFields(call)) return *refused;
    return ok(deliveriesJson(call.steering.deliveries()));
}

ControlResult awaitQuiet(Call const& call) {
    if (auto refused = refusedFields(call)) return *refused;
    // Nothing waits here: the result tells the caller how long to wait at most. A timeout given in
    // the query was already held to maxQuietTimeout by the resource's row; without one the default
    // applies.
    return AwaitQuiet{std::chrono::milliseconds(call.query ? static_cast<std::int64_t>(*call.query)
                                                           : defaultQuietTimeout.count())};
}

ControlResult putModel(Call const& call) {
    auto parsed = parseBody(call.request.body, {"latency", "loss"});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    // Refers into parsed, which has to stay alive and unmoved while json is in use.
    auto const& json = std::get<Json>(parsed);
    auto latency = latencyField(json, "latency");
    if (auto* answer = std::get_if<ControlAnswer>(&latency)) return std::move(*answer);
    auto loss = lossField(json);
    if (auto* answer = std::get_if<ControlAnswer>(&loss)) return std::move(*answer);
    auto const& newLatency = std::get<std::optional<DelayDistribution>>(latency);
    auto const newLoss = std::get<std::optional<LossPercent>>(loss);
    // Both being absent is refused rather than answered as a change that did nothing.
    if (!newLatency && !newLoss)
        return refuse(400, "give latency, loss or both (e.g. {\"latency\": \"exp:20,3\", "
                           "\"loss\": 5})");
    // A part the body left out arrives as an empty optional, so setModel can tell it from a new
    // value. The answer shows the model it hands back, not the request's fields.
    auto outcome = call.steering.setModel(newLatency, newLoss);
    if (auto const* no = std::get_if<Refusal>(&outcome)) return refusal(*no);
    return ok(modelJson(std::get<ModelView>(outcome)));
}

// PUT sets what the body names, DELETE clears the link's own settings.
ControlResult link(Call const& call) {
    auto const from = endpointOf(call.segments[1]);
    if (auto const* answer = std::get_if<ControlAnswer>(&from)) return *answer;
    auto const to = endpointOf(call.segments[2]);
    if (auto const* answer = std::get_if<ControlAnswer>(&to)) return *answer;
    auto const a = std::get<std::size_t>(from);
    auto const b = std::get<std::size_t>(to);
    // The table lets just PUT and DELETE reach this function, so what is not DELETE is PUT; a
    // method added to the row needs its own branch here.
    if (call.request.method == "DELETE") {
        if (auto refused = refusedFields(call)) return *refused;
        return done(call.steering.clearLink(a, b),
                    "{\"from\":" + std::to_string(a) + ",\"to\":" + std::to_string(b) + "}");
    }
    auto parsed = parseBody(call.request.body, {"latency", "loss", "down"});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    auto const& json = std::get<Json>(parsed);
    // Gathers the fields first, so a bad "down" after a good "latency" refuses the whole request
    // and the link keeps its settings.
    LinkChange change;
    auto latency = latencyField(json, "latency");
    if (auto* answer = std::get_if<ControlAnswer>(&latency)) return std::move(*answer);
    change.latency = std::get<std::optional<DelayDistribution>>(latency);
    auto loss = lossField(json);
    if (auto* answer = std::get_if<ControlAnswer>(&loss)) return std::move(*answer);
    change.loss = std::get<std::optional<LossPercent>>(loss);
    if (auto const it = json.find("down"); it != json.end()) {
        if (!it->is_boolean()) return refuse(400, "down: true or false");
        change.down = it->get<bool>();
    }
    if (change.empty()) return refuse(400, "give at least one of latency, loss, down");
    // The change is applied in one call, and the answer is the link as the steering then reports
    // it.
    auto outcome = call.steering.setLink(a, b, change);
    if (auto const* no = std::get_if<Refusal>(&outcome)) return refusal(*no);
    return ok(linkJson(std::get<LinkView>(outcome)));
}

// Serves both /down and /up; the two rows of the table differ in the flag alone.
ControlResult setEndpointUp(Call const& call, bool up) {
    auto const endpoint = endpointOf(call.segments[1]);
    if (auto const* answer = std::get_if<ControlAnswer>(&endpoint)) return *answer;
    if (auto refused = refusedFields(call)) return *refused;
    auto const k = std::get<std::size_t>(endpoint);
    return done(call.steering.setEndpointUp(k, up),
                "{\"endpoint\":" + std::to_string(k) + ",\"up\":" + (up ? "true" : "false") + "}");
}

// The faults a PUT names (DELETE: none), or the refusal.
std::variant<FaultSet, ControlAnswer> faultsOf(Call const& call) {
    // DELETE is the same as setting an empty set, so clearing needs no steering call of its own.
    if (call.request.method == "DELETE") {
        if (auto refused = refusedFields(call)) return std::move(*refused);
        return FaultSet{};
    }
    auto parsed = parseBody(call.request.body, {"faults"});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    return faultsField(std::get<Json>(parsed));
}

// The faults of an endpoint or a connection (its number as read from the path, or the
// refusal), handed to the steering by `setFaults`; the answer names the owner and the faults.
template <class Number>
ControlResult faultsResource(Call const& call, std::variant<Number, ControlAnswer> const& owner,
                             std::string_view ownerName,
                             Outcome<Done> (Steering::*setFaults)(Number, FaultSet)) {
    // The owner was worked out by the caller but is tested here, before the body is read, so a bad
    // number answers 404 even when the faults are wrong too.
    if (auto const* answer = std::get_if<ControlAnswer>(&owner)) return *answer;
    auto faults = faultsOf(call);
    if (auto* answer = std::get_if<ControlAnswer>(&faults)) return std::move(*answer);
    auto const number = std::get<Number>(owner);
    auto& set = std::get<FaultSet>(faults);
    // Must be built before the next statement moves the set away, or the answer would list the
    // faults of a moved-from set.
    auto body = "{\"" + std::string(ownerName) + "\":" + std::to_string(number) +
                ",\"faults\":" + jsonStringArray(givenFaults(set)) + "}";
    return done((call.steering.*setFaults)(number, std::move(set)), std::move(body));
}

ControlResult endpointFaults(Call const& call) {
    // The member pointer fixes what Number is, and it must agree with what endpointOf yields:
    // std::size_t here, ConnectionId for connections.
    return faultsResource(call, endpointOf(call.segments[1]), "endpoint",
                          &Steering::setEndpointFaults);
}

ControlResult connectionFaults(Call const& call) {
    return faultsResource(call, connectionOf(call.segments[1]), "conn",
                          &Steering::setConnectionFaults);
}

ControlResult closeConnection(Call const& call) {
    auto const connection = connectionOf(call.segments[1]);
    if (auto const* answer = std::get_if<ControlAnswer>(&connection)) return *answer;
    auto parsed = parseBody(call.request.body, {"code", "reason"});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    auto const& json = std::get<Json>(parsed);
    // What a close without a body uses: code 1000, normal closure, and no reason.
    std::uint16_t code = 1000;
    std::string reason;
    if (auto const it = json.find("code"); it != json.end()) {
        // The bound of 4999 keeps the later cast to 16 bits exact; serverCloseCode then takes out
        // the codes between the ranges, such as 1005.
        auto const value = wholeNumber(*it, 4999);
        if (!value || !serverCloseCode(*value))
            return refuse(400, "code: a close code a server may send (1000 to 1003, 1007 "
                               "to 1014, 3000 to 4999)");
        code = static_cast<std::uint16_t>(*value);
    }
    // The limit counts bytes, not characters, so an accented letter takes two or more. The type is
    // tested first, since get_ref on another type would throw.
    if (auto const it = json.find("reason"); it != json.end()) {
        // The parser lets only valid UTF-8 into a string.
        if (!it->is_string() || it->get_ref<std::string const&>().size() > closeReasonLimit)
            return refuse(400, "reason: a string of at most " + std::to_string(closeReasonLimit) +
                                   " bytes of UTF-8");
        reason = it->get<std::string>();
    }
    auto const n = std::get<ConnectionId>(connection);
    return done(call.steering.closeConnection(n, code, reason),
                "{\"conn\":" + std::to_string(n) + "}");
}

ControlResult resetConnection(Call const& call) {
    auto const connection = connectionOf(call.segments[1]);
    if (auto const* answer = std::get_if<ControlAnswer>(&connection)) return *answer;
    if (auto refused = refusedFields(call)) return *refused;
    auto const n = std::get<ConnectionId>(connection);
    return done(call.steering.resetConnection(n), "{\"conn\":" + std::to_string(n) + "}");
}

// Serves both /deliveries/hold and /deliveries/release; the answer repeats the state that was
// asked for.
ControlResult setHeld(Call const& call, bool held) {
    if (auto refused = refusedFields(call)) return *refused;
    return done(call.steering.setHeld(held),
                std::string("{\"held\":") + (held ? "true" : "false") + "}");
}

ControlResult deliver(Call const& call) {
    if (auto refused = refusedFields(call)) return *refused;
    // The segment goes to the steering as it came, so an unknown message is for the steering to
    // refuse. On success it returns text, which is quoted as a JSON string.
    auto outcome = call.steering.deliver(call.segments[1]);
    if (auto const* no = std::get_if<Refusal>(&outcome)) return refusal(*no);
    std::string out = "{";
    appendJsonString(out, "delivered");
    out += ':';
    appendJsonString(out, std::get<std::string>(outcome));
    out += '}';
    return ok(std::move(out));
}

ControlResult advanceClock(Call const& call) {
    auto parsed = parseBody(call.request.body, {"ms"});
    if (auto* answer = std::get_if<ControlAnswer>(&parsed)) return std::move(*answer);
    auto const& json = std::get<Json>(parsed);
    auto const it = json.find("ms");
    std::optional<std::uint64_t> ms;
    // A missing field leaves ms empty, the same as a bad one, so both get the message below. Zero
    // is accepted.
    if (it != json.end()) ms = wholeNumber(*it, static_cast<std::uint64_t>(maxAdvanceMs));
    if (!ms)
        return refuse(400, "ms: a whole number of milliseconds from 0 to " +
                               std::to_string(maxAdvanceMs) + " (e.g. {\"ms\": 250})");
    auto outcome = call.steering.advance(std::chrono::milliseconds(static_cast<std::int64_t>(*ms)));
    if (auto const* no = std::get_if<Refusal>(&outcome)) return refusal(*no);
    // Refers into outcome, which therefore has to live until the answer is built.
    auto const& advanced = std::get<Advanced>(outcome);
    std::string dropped = "[";
    for (auto const& d : advanced.dropped) {
        // The text starts as "[", so a size above 1 means an entry has been written and a comma is
        // due.
        if (dropped.size() > 1) dropped += ',';
        dropped += "{\"message\":";
        appendJsonString(dropped, d.message);
        dropped += ",\"reason\":";
        appendJsonString(dropped, d.reason);
        dropped += '}';
    }
    dropped += ']';
    return ok("{\"now_ms\":" + signedMilliseconds(advanced.nowMs) +
              ",\"delivered\":" + jsonStringArray(advanced.delivered) +
              ",\"dropped\":" + dropped + "}");
}

// A query parameter a resource takes: a whole number from 0 to `max`, of what `what` says.
struct NumberQuery {
    // The name is matched exactly, and what and max also word the refusal: "timeout_ms: a whole
    // number of milliseconds from 0 to ...".
    std::string_view name;
    std::uint64_t max = 0;
    std::string_view what = "a whole number of milliseconds";
};

// The largest from= of GET /events.
inline constexpr std::uint64_t maxEventLine = std::uint64_t{1} << 62;

ControlResult streamEvents(Call const& call) {
    if (auto refused = refusedFields(call)) return *refused;
    return StreamEvents{call.query.value_or(0)};
}

// A resource: the shape of its path ("*" a segment of any text, which its handler checks),
// the methods it takes as a 405's Allow header names them, its handler and its query.
struct Resource {
    std::string_view pattern;
    std::string_view methods;
    // A plain function pointer, so a lambda in the table can stand here as long as it captures
    // nothing.
    ControlResult (*serve)(Call const&);
    std::optional<NumberQuery> query = std::nullopt;
};

// The one place where a path, its methods and its handler meet. The first fitting row is used, so
// a "*" row must not come before a literal row of the same length that it would also fit. A
// handler reads segments by position, so changing a pattern means checking its handler's indexes.
Resource const resources[] = {
    {"/network", "GET", getNetwork},
    {"/model", "PUT", putModel},
    {"/links/*/*", "PUT, DELETE", link},
    {"/endpoints/*/down", "POST", [](Call const& call) { return setEndpointUp(call, false); }},
    {"/endpoints/*/up", "POST", [](Call const& call) { return setEndpointUp(call, true); }},
    {"/endpoints/*/faults", "PUT, DELETE", endpointFaults},
    {"/connections/*/close", "POST", closeConnection},
    {"/connections/*/faults", "PUT, DELETE", connectionFaults},
    {"/connections/*/reset", "POST", resetConnection},
    {"/deliveries", "GET", getDeliveries},
    {"/deliveries/hold", "POST", [](Call const& call) { return setHeld(call, true); }},
    {"/deliveries/release", "POST", [](Call const& call) { return setHeld(call, false); }},
    {"/deliveries/*/deliver", "POST", deliver},
    {"/quiet", "GET", awaitQuiet,
     NumberQuery{"timeout_ms", static_cast<std::uint64_t>(maxQuietTimeout.count())}},
    {"/clock/advance", "POST", advanceClock},
    {"/events", "GET", streamEvents, NumberQuery{"from", maxEventLine, "a line of the events"}},
};

// The resource whose pattern a path's segments fit; nothing for none.
Resource const* resourceAt(std::vector<std::string_view> const& segments) {
    for (auto const& resource : resources) {
        // The leading '/' is cut off, as serveControl does for the path; otherwise the pattern
        // would start with an empty part and never line up.
        auto const parts = split(resource.pattern.substr(1), '/');
        if (parts.size() == segments.size() &&
            std::equal(parts.begin(), parts.end(), segments.begin(),
                       [](std::string_view part, std::string_view segment) {
                           return part == "*" || part == segment;
                       }))
            return &resource;
    }
    return nullptr;
}

bool methodAllowed(Resource const& resource, std::string_view method) {
    // The text is the Allow header's own form, "PUT, DELETE", so the blank after the comma is
    // trimmed. The match is case-sensitive, as HTTP methods are.
    for (auto const allowed : split(resource.methods, ','))
        if (trimmed(allowed) == method) return true;
    return false;
}

} // namespace

// The text may quote the request, so it goes through appendJsonString and not straight into the
// body.
std::string errorBody(std::string_view text) {
    std::string out = "{";
    appendJsonString(out, "error");
    out += ':';
    appendJsonString(out, text);
    out += '}';
    return out;
}

// Completes what awaitQuiet began, once the caller has waited. Both cases are a 200: running out
// of time is told by "quiet":false and the number still in flight, not by an error status.
ControlAnswer quietAnswer(std::size_t inFlight) {
    if (inFlight == 0) return ok("{\"quiet\":true}");
    return ok("{\"quiet\":false,\"pending\":" + std::to_string(inFlight) + "}");
}

// A status not listed still gets a phrase, "Error"; a new status used in this API should be added
// here.
std::string_view statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

ControlResult serveControl(ControlRequest const& request, Steering& steering,
                           ControlAddress const& address) {
    // Web pages of other sites never reach it, whatever --allow-origin lets in on the
    // WebSocket side: only its own page does.
    for (auto const origin : headerValues(request, "Origin"))
        if (!originOwn(origin, address))
            return refuse(403, "a request from a web page of another origin (Origin " +
                                   quotedInput(origin) +
                                   ") is refused: the control API serves its own page only");
    // Checked after Origin, which a request may lack altogether: with no Origin header the loop
    // above has nothing to refuse, and Host still has to pass. Exactly one Host is wanted, so
    // there is no question which value was checked.
    auto const hosts = headerValues(request, "Host");
    if (hosts.empty()) return refuse(400, "a Host header is required");
    if (hosts.size() > 1) return refuse(400, "more than one Host header");
    if (!hostAllowed(hosts[0], address))
        return refuse(403, "Host " + quotedInput(hosts[0]) +
                               " is not the control address, localhost, 127.0.0.1 or [::1] (with "
                               "the control port or none)");

    auto const query = request.target.find('?');
    // With no '?' the position is npos and the path is the whole target.
    auto const path = request.target.substr(0, query);
    // The run viewer's page and its scripts.
    if (auto const* file = viewerFile(path)) {
        // The files are not rows of the table, so the method check and the Allow value are given
        // here by hand.
        if (request.method != "GET") {
            auto answer = refuse(405, quotedInput(path) + " takes GET");
            answer.allow = "GET";
            return answer;
        }
        // The files take no parameters, but a bare '?' at the end has nothing after it and passes.
        if (query != std::string_view::npos && query + 1 < request.target.size())
            return refuse(400, "unknown query parameter " +
                                   quotedInput(request.target.substr(query + 1)));
        return ControlAnswer{200, std::string(file->body), {}, std::string(file->contentType)};
    }
    // Comes after the file lookup, so that a bare "/" could still name a file. It also makes the
    // substr(1) below sound, as the path is known to have a first character.
    if (path.size() < 2 || path.front() != '/')
        return refuse(404, "no resource " + quotedInput(path));
    auto const segments = split(path.substr(1), '/');
    auto const* resource = resourceAt(segments);
    if (!resource) return refuse(404, "no resource " + quotedInput(path));
    // Path before method, and method before query and body: an unknown path answers 404 whatever
    // the method, and a wrong method answers 405 even if the query is bad too.
    if (!methodAllowed(*resource, request.method)) {
        auto answer = refuse(405, quotedInput(path) + " takes " + std::string(resource->methods));
        answer.allow = resource->methods;
        return answer;
    }

    // The query: only the parameter the resource names.
    std::optional<std::uint64_t> queried;
    if (query != std::string_view::npos) {
        for (auto const parameter : split(request.target.substr(query + 1), '&')) {
            // Stray separators, as in "?&from=3" or a trailing '&', are let through.
            if (parameter.empty()) continue;
            auto const eq = parameter.find('=');
            auto const name = parameter.substr(0, eq);
            if (!resource->query || name != resource->query->name)
                return refuse(400, "unknown query parameter " + quotedInput(name));
            // A parameter without '=' has an empty value, which parseCount refuses, so "?from" is
            // a 400 and not taken as 0. "?from=3" sets queried to 3.
            auto const value = eq == parameter.npos ? std::string_view{} : parameter.substr(eq + 1);
            queried = parseCount(value, resource->query->max);
            if (!queried)
                return refuse(400, std::string(name) + ": " + std::string(resource->query->what) +
                                       " from 0 to " + std::to_string(resource->query->max));
        }
    }

    // A body is JSON, and says so.
    bool const body = !request.body.empty();
    auto const types = headerValues(request, "Content-Type");
    if (types.size() > 1) return refuse(400, "more than one Content-Type header");
    // Without a body the header is not needed, and its type is not looked at. With one, a missing
    // header is refused like a wrong one, before any handler parses the text.
    if (body && (types.empty() || !isJsonType(types[0])))
        return refuse(415, "a request body must be JSON, sent with Content-Type: application/json");

    // The Call is a temporary that borrows segments and the request; both last until the handler
    // returns.
    return resource->serve(Call{request, segments, queried, steering});
}

} // namespace localclient
