/*
 * Finds one named parameter in a request's query and returns it decoded and cut to the caller's
 * capacity. The request variables are gathered first, then one text is chosen together with
 * whether it still needs decoding, and that text is scanned segment by segment until a name
 * matches. The decode flag travels with the text, because names, values and the '#' rule all
 * depend on it.
 */
#include "request_params.h"

#include "capacities.h"
#include "request_scope.h"
#include "text_util.h"

namespace {

// A view into the C strings of the QuerySource, so those strings must outlive the scan.
struct ScanSource {
    std::string_view text;
    bool decode = false;
};

// REQUEST_URI is preferred when both texts agree, since its separators are still told apart from
// escaped ones. With "/p?a=b%26c" and a QUERY_STRING of "a=b&c", the URI yields "b&c" for a, where
// the decoded text would yield "b". QUERY_STRING must not be null here.
ScanSource choose_source(const QuerySource& source) {
    std::string_view query = source.query_string;
    bool raw = source.raw_flag != nullptr && source.raw_flag[0] == '1';
    if (source.request_uri == nullptr || source.request_uri[0] == '\0') {
        return {query, raw};
    }
    std::string_view uri = source.request_uri;
    std::size_t question = uri.find('?');
    std::string_view uri_query = question == std::string_view::npos ? std::string_view() : uri.substr(question + 1);
    if (uri_query == query) {
        return {uri_query, true};
    }
    std::string decoded = url_decode(uri_query, true);
    if (decoded == query) {
        return {uri_query, true};
    }
    // A long QUERY_STRING that is a prefix of the URI's query counts as a cut copy of it. Without
    // the length test, an empty one, a prefix of everything, would match too.
    if (query.size() >= k_cut_query_length && (decoded.starts_with(query) || uri_query.starts_with(query))) {
        return {uri_query, true};
    }
    return {query, raw};
}

std::string find_value(const ScanSource& source, std::string_view name) {
    std::string_view text = source.text;
    std::size_t hash = source.decode ? text.find('#') : std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t amp = text.find('&', pos);
        std::size_t end = amp == std::string_view::npos ? text.size() : amp;
        bool last = amp == std::string_view::npos;
        // In an encoded query a '#' starts the fragment: nothing after it is a parameter.
        if (hash != std::string_view::npos && hash < end) {
            end = hash;
            last = true;
        }
        std::string_view segment = text.substr(pos, end - pos);
        std::size_t equals = segment.find('=');
        std::string_view segment_name = segment.substr(0, equals);
        // Names are decoded before the comparison, so "%69d=5" is found as "id". The first match
        // wins even without a value: "id=&id=5" gives an empty result.
        if (!segment.empty() && url_decode(segment_name, source.decode) == name) {
            return equals == std::string_view::npos ? std::string() : url_decode(segment.substr(equals + 1), source.decode);
        }
        if (last) {
            break;
        }
        pos = end + 1;
    }
    return {};
}

// The variables of this request, read raw: an unset QUERY_STRING means no parameters at all,
// while a set but empty one is scanned like any other.
QuerySource current_query_source() {
    return {request_variable("QUERY_STRING"), request_variable("REQUEST_URI"), request_variable("KXQ_QS_IS_RAW")};
}

}  // namespace

std::string url_decode(std::string_view text, bool decode) {
    if (!decode) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // Both digits must exist: "%41" becomes 'A', while a trailing "%4" is copied as written.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            // %00 is never decoded, so no zero byte can enter a value.
            if (high >= 0 && low >= 0 && (high | low) != 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string query_param_in(const QuerySource& source, std::string_view name, std::size_t capacity) {
    if (source.query_string == nullptr || capacity == 0) {
        return {};
    }
    std::string value = find_value(choose_source(source), name);
    // The cut follows decoding, so the capacity counts decoded bytes.
    value.resize(cut_to_capacity(value, capacity).size());
    return value;
}

std::string query_param(std::string_view name, std::size_t capacity) {
    return query_param_in(current_query_source(), name, capacity);
}
