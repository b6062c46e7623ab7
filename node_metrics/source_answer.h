// What one source of node addresses (the node files, the hostbook tool, the mesh hub,
// BOT_API_URL) says about the requested node.
#pragma once

#include <string>
#include <string_view>
#include <utility>

enum class SourceOutcome {
    found,       // the source gave the node's base URL: the search ends with it
    final_miss,  // the source is the one that answers, and it has no URL: the node is not found
    ask_next,    // the source knows nothing of the node: the next source is asked
};

struct SourceAnswer {
    SourceOutcome outcome = SourceOutcome::ask_next;
    std::string base_url;  // found: never empty
    // A miss: why the source gave no URL, as an explained search tells it (a literal); empty when
    // there is nothing to tell.
    std::string_view why;
    // A miss that an explained search shows as this candidate passed over rather than as the
    // source's outcome (a setting that is unset, a tool not run; a literal); empty otherwise.
    std::string_view passed_over;
};

// A source that gave the node's base URL, which is not empty.
inline SourceAnswer found_at(std::string base_url) {
    return SourceAnswer{SourceOutcome::found, std::move(base_url), {}, {}};
}

inline SourceAnswer ask_next(std::string_view why = {}) {
    return SourceAnswer{SourceOutcome::ask_next, {}, why, {}};
}

inline SourceAnswer final_miss(std::string_view why) {
    return SourceAnswer{SourceOutcome::final_miss, {}, why, {}};
}

// `miss` shown in an explained search as `candidate` passed over.
inline SourceAnswer as_passed_over(SourceAnswer miss, std::string_view candidate) {
    miss.passed_over = candidate;
    return miss;
}

// Why a source that answers for the node, by an entry or an "ok" answer, still gives no URL.
inline constexpr std::string_view k_answer_without_url = "final, without a url";

// The node's base URL from a source that answers for good: a final miss, told by
// `why_when_empty`, when it gave an empty URL.
inline SourceAnswer final_answer(std::string base_url, std::string_view why_when_empty) {
    return base_url.empty() ? final_miss(why_when_empty) : found_at(std::move(base_url));
}
