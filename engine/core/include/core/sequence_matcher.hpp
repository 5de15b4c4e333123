// The host's longest-matching-block sequence matcher (Ratcliff-Obershelp gestalt
// matching, difflib's SequenceMatcher) over code points, with its popular-element
// heuristic ("autojunk") and no junk predicate. Results equal the host's for the same
// sequences, element for element.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core {

// One matching block: a[a .. a+size) == b[b .. b+size).
struct MatchingBlock {
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t size = 0;
    friend bool operator==(const MatchingBlock&, const MatchingBlock&) = default;
};

// One edit step: tag is "equal", "delete", "insert" or "replace"; a[i1 .. i2) becomes
// b[j1 .. j2).
struct Opcode {
    std::string_view tag;
    std::size_t i1 = 0;
    std::size_t i2 = 0;
    std::size_t j1 = 0;
    std::size_t j2 = 0;
    friend bool operator==(const Opcode&, const Opcode&) = default;
};

struct SequenceMatcherOptions {
    // Treat elements of b that occur more than 1% of the time (b of 200 or more
    // elements) as popular: they start no match, though matches may extend over them.
    bool autojunk = true;
};

class SequenceMatcher {
public:
    // Takes the two sequences (copied); builds the index of b.
    SequenceMatcher(std::u32string_view a, std::u32string_view b,
                    SequenceMatcherOptions options = {});

    // Longest matching block in a[alo, ahi) x b[blo, bhi), the earliest in a (then in b)
    // among the longest; size 0 when there is none.
    MatchingBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                     std::size_t bhi);
    // The non-adjacent matching blocks in order, ending with (len(a), len(b), 0).
    const std::vector<MatchingBlock>& get_matching_blocks();
    // The edit steps that turn a into b, covering both sequences without gaps.
    const std::vector<Opcode>& get_opcodes();

private:
    std::u32string m_a;
    std::u32string m_b;
    std::unordered_map<char32_t, std::vector<std::size_t>> m_b2j;
    // Lengths of the matches ending at each j in the previous and current row of
    // find_longest_match, valid where the stamp is that row's.
    std::vector<std::size_t> m_length[2];
    std::vector<std::uint64_t> m_stamp[2];
    std::uint64_t m_row = 0;
    bool m_have_blocks = false;
    bool m_have_opcodes = false;
    std::vector<MatchingBlock> m_blocks;
    std::vector<Opcode> m_opcodes;
};

} // namespace core
