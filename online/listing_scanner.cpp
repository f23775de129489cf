/*
 * Scans a JSON answer byte by byte, tracking string and escape state, bracket depth and commas of
 * the outer array, to decide where feeding must stop. feed asks stopsAt about each byte and then
 * appends the accepted run in one append, so a byte that ends the reading is never kept. takeText
 * trims the kept text at the recorded cut and closes the array.
 */
#include "listing_scanner.h"

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte of a JSON value.
bool startsValue(char c) {
    switch (c) {
        case '{': case '[': case '"': case '-': case 't': case 'f': case 'n': return true;
        default: return c >= '0' && c <= '9';
    }
}

}  // namespace

ListingScanner::ListingScanner(std::size_t maxEntries, std::size_t maxBytes, int maxDepth)
    : maxEntries_(maxEntries == 0 ? 1 : maxEntries), maxBytes_(maxBytes), maxDepth_(maxDepth) {}

std::size_t ListingScanner::feed(const char* data, std::size_t count) noexcept {
    if (state_ != State::Reading) {
        return 0;
    }
    std::size_t taken = 0;
    // at is the offset the byte would have in the kept text, so the byte cap counts across all
    // calls to feed.
    while (taken < count && !stopsAt(data[taken], text_.size() + taken)) {
        ++taken;
    }
    try {
        text_.append(data, taken);
    } catch (...) {
        state_ = State::OutOfMemory;
        return 0;
    }
    return taken;
}

bool ListingScanner::stopsAt(char c, std::size_t at) {
    // This check comes before the byte-cap and string checks. Once maxEntries elements are
    // complete, a further element that begins ends the reading as FirstEntries, even when it would
    // lie past maxBytes.
    if (awaitingNext_ && !inString_ && !isJsonSpace(c)) {
        if (startsValue(c)) {
            state_ = State::FirstEntries;  // this byte is not taken: the cut needs no room
            return true;
        }
        awaitingNext_ = false;  // no element follows the comma: the parser refuses the text
    }
    if (at >= maxBytes_) {
        state_ = State::TooLarge;
        return true;
    }
    if (inString_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            inString_ = false;
        }
        return false;
    }
    if (isJsonSpace(c)) {
        return false;
    }
    if (!started_) {
        started_ = true;
        // Elements are counted only when the first non-space byte opens an array, so a top-level
        // object is never cut.
        countsElements_ = c == '[';
    }
    switch (c) {
        case '"':
            inString_ = true;
            break;
        case '[':
        case '{':
            if (++depth_ > maxDepth_) {
                state_ = State::TooDeep;
                return true;
            }
            break;
        case ']':
        case '}':
            if (depth_ > 0 && --depth_ == 0) {
                countsElements_ = false;  // the array ended: what follows is no element
            }
            break;
        case ',':
            // Only commas directly inside the outer array count. With maxEntries 2 and
            // [{"a":1},{"b":2},{..., the second comma sets cutAt_ to its offset, and the { after
            // it stops the reading.
            if (countsElements_ && depth_ == 1 && ++completed_ == maxEntries_) {
                awaitingNext_ = true;
                cutAt_ = at;
            }
            break;
        default:
            break;
    }
    return false;
}

std::string ListingScanner::takeText() {
    if (state_ == State::FirstEntries) {
        // Resizing to cutAt_ drops the comma after the last kept element, and the ']' closes the
        // array, giving [{"a":1},{"b":2}] in the example above.
        text_.resize(cutAt_);
        text_ += ']';
    }
    std::string text = std::move(text_);
    text_.clear();
    return text;
}
