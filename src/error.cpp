/*
 * Names Backpressure policies as text; a value outside the enum reads as "Error".
 */
#include "error.hpp"

namespace serin {

std::string_view debug_text(Backpressure b) noexcept {
    switch (b) {
        case Backpressure::Error: return "Error";
        case Backpressure::DropOldest: return "DropOldest";
    }
    return "Error";
}

}  // namespace serin
