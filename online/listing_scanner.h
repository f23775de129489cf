#pragma once
// Reads a folder listing as it arrives: one pass over the bytes, no
// recursion, the text kept up to a byte cap. A listing (a JSON array) is
// cut once its first maxEntries elements are complete and another one
// begins, so a long folder needs neither its whole answer nor the time to
// fetch it. Brackets nested deeper than maxDepth end the reading. The
// scanner only finds where elements end; the JSON parser still checks the
// text it keeps.
#include <cstddef>
#include <string>

class ListingScanner {
public:
    enum class State {
        Reading,       // every byte fed so far was taken
        FirstEntries,  // maxEntries elements complete and another begins
        TooLarge,      // more than maxBytes before the cut
        TooDeep,       // brackets nested deeper than maxDepth
        OutOfMemory,   // the text could not be kept
    };

    // maxEntries of 0 counts as 1.
    ListingScanner(std::size_t maxEntries, std::size_t maxBytes, int maxDepth);

    // Takes the bytes of data in order; how many it took, fewer than count
    // once the reading ends (the state then says why).
    std::size_t feed(const char* data, std::size_t count) noexcept;

    State state() const { return state_; }
    // The text taken; in FirstEntries the array of the first maxEntries
    // elements, closed after the last of them. Leaves the scanner empty.
    std::string takeText();

private:
    // Whether byte c at the scan's current place ends the reading; sets the state.
    bool stopsAt(char c, std::size_t at);

    std::size_t maxEntries_;
    std::size_t maxBytes_;
    int maxDepth_;
    State state_ = State::Reading;
    std::string text_;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool started_ = false;         // the first value's first byte was seen
    bool countsElements_ = false;  // the answer is an array still open
    bool awaitingNext_ = false;    // maxEntries elements complete: the next value cuts
    std::size_t completed_ = 0;    // elements of the array ended by a comma
    std::size_t cutAt_ = 0;        // where the text ends when cut: the comma after the last element kept
};
