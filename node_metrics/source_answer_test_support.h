// How the unit tables of the sources write an answer.
#pragma once

#include <string>

#include "source_answer.h"

// "found <base URL>", "final miss" or "ask next".
inline std::string answer_text(const SourceAnswer& answer) {
    switch (answer.outcome) {
    case SourceOutcome::found:
        return "found " + answer.base_url;
    case SourceOutcome::final_miss:
        return "final miss";
    case SourceOutcome::ask_next:
        break;
    }
    return "ask next";
}
