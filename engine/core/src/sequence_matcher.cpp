/*
 * Compares two sequences of code points and describes how to turn the first into the second. The
 * constructor indexes the positions of each element of b; find_longest_match uses that index to
 * find the best common run inside a window. get_matching_blocks applies it repeatedly to the parts
 * left and right of each run, and get_opcodes turns the blocks into edit steps. Both results are
 * computed on first use and kept, so later calls return the stored vectors.
 */
#include "core/sequence_matcher.hpp"

#include <algorithm>
#include <tuple>

namespace core {

SequenceMatcher::SequenceMatcher(std::u32string_view a, std::u32string_view b,
                                 SequenceMatcherOptions options)
    : m_a(a), m_b(b) {
    // Positions are added in ascending order, which find_longest_match relies on when it stops at
    // the first j past its window.
    for (std::size_t j = 0; j < m_b.size(); ++j) {
        m_b2j[m_b[j]].push_back(j);
    }
    const std::size_t n = m_b.size();
    // In long sequences, elements that occur too often are dropped from the index to limit the
    // work. With n = 200 the limit is 3, so an element seen four times is removed; it can then
    // only extend a match, not start one.
    if (options.autojunk && n >= 200) {
        const std::size_t limit = n / 100 + 1;
        for (auto it = m_b2j.begin(); it != m_b2j.end();) {
            if (it->second.size() > limit) {
                it = m_b2j.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int row = 0; row < 2; ++row) {
        m_length[row].assign(n, 0);
        m_stamp[row].assign(n, 0);
    }
}

MatchingBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                                  std::size_t bhi) {
    std::size_t best_i = alo;
    std::size_t best_j = blo;
    std::size_t best_size = 0;
    // Each row i starts a fresh stamp; the previous row's stamp tells which lengths of
    // j - 1 are live, as the host's per-row dictionary does.
    std::uint64_t previous = 0;
    for (std::size_t i = alo; i < ahi; ++i) {
        // The counter keeps rising across calls, so stamps left by an earlier window never equal a
        // current one and the arrays need no clearing. Its lowest bit alternates between the two
        // rows of storage.
        const std::uint64_t current = ++m_row;
        const int now = static_cast<int>(current & 1);
        const int before = 1 - now;
        const auto found = m_b2j.find(m_a[i]);
        if (found != m_b2j.end()) {
            for (const std::size_t j : found->second) {
                if (j < blo) {
                    continue;
                }
                if (j >= bhi) {
                    break;
                }
                std::size_t k = 1;
                // Extends the run that ended at j - 1 in the previous row. For a = "xab" and b =
                // "ab", row 1 stores length 1 at j = 0, and row 2 finds it and stores 2 at j = 1,
                // so the run starts at 1 in a and 0 in b.
                if (j > 0 && previous != 0 && m_stamp[before][j - 1] == previous) {
                    k = m_length[before][j - 1] + 1;
                }
                m_length[now][j] = k;
                m_stamp[now][j] = current;
                // The strict comparison keeps the first run found, so among equal lengths the
                // earliest in a wins, then the earliest in b.
                if (k > best_size) {
                    best_i = i + 1 - k;
                    best_j = j + 1 - k;
                    best_size = k;
                }
            }
        }
        previous = current;
    }
    // Popular elements start no match, but a match may extend over them; without a
    // junk predicate nothing else is junk.
    while (best_i > alo && best_j > blo && m_a[best_i - 1] == m_b[best_j - 1]) {
        --best_i;
        --best_j;
        ++best_size;
    }
    while (best_i + best_size < ahi && best_j + best_size < bhi &&
           m_a[best_i + best_size] == m_b[best_j + best_size]) {
        ++best_size;
    }
    return {best_i, best_j, best_size};
}

const std::vector<MatchingBlock>& SequenceMatcher::get_matching_blocks() {
    if (m_have_blocks) {
        return m_blocks;
    }
    const std::size_t la = m_a.size();
    const std::size_t lb = m_b.size();
    // Windows still to be searched. They are taken from the back, so blocks are found out of order
    // and sorted afterwards; an explicit list also avoids deep recursion on long inputs.
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue;
    queue.emplace_back(0, la, 0, lb);
    std::vector<MatchingBlock> found;
    while (!queue.empty()) {
        const auto [alo, ahi, blo, bhi] = queue.back();
        queue.pop_back();
        const MatchingBlock x = find_longest_match(alo, ahi, blo, bhi);
        if (x.size != 0) {
            found.push_back(x);
            // A side is queued only if it has elements in both sequences, since otherwise nothing
            // can match there.
            if (alo < x.a && blo < x.b) {
                queue.emplace_back(alo, x.a, blo, x.b);
            }
            if (x.a + x.size < ahi && x.b + x.size < bhi) {
                queue.emplace_back(x.a + x.size, ahi, x.b + x.size, bhi);
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const MatchingBlock& l, const MatchingBlock& r) {
        return std::tie(l.a, l.b, l.size) < std::tie(r.a, r.b, r.size);
    });
    std::size_t i1 = 0;
    std::size_t j1 = 0;
    std::size_t k1 = 0;
    for (const MatchingBlock& block : found) {
        // Joins blocks that touch in both sequences: (0, 0, 2) followed by (2, 2, 3) becomes (0,
        // 0, 5).
        if (i1 + k1 == block.a && j1 + k1 == block.b) {
            k1 += block.size;
        } else {
            if (k1 != 0) {
                m_blocks.push_back({i1, j1, k1});
            }
            i1 = block.a;
            j1 = block.b;
            k1 = block.size;
        }
    }
    if (k1 != 0) {
        m_blocks.push_back({i1, j1, k1});
    }
    // A closing block of size 0 at both ends is always present, so get_opcodes also sees whatever
    // follows the last real match.
    m_blocks.push_back({la, lb, 0});
    m_have_blocks = true;
    return m_blocks;
}

const std::vector<Opcode>& SequenceMatcher::get_opcodes() {
    if (m_have_opcodes) {
        return m_opcodes;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    for (const MatchingBlock& block : get_matching_blocks()) {
        std::string_view tag;
        // i and j mark the end of the previous block, so the gap before this one decides the tag.
        // For "abxd" and "abyd" the blocks (0, 0, 2) and (3, 3, 1) give equal 0-2, replace 2-3 and
        // equal 3-4.
        if (i < block.a && j < block.b) {
            tag = "replace";
        } else if (i < block.a) {
            tag = "delete";
        } else if (j < block.b) {
            tag = "insert";
        }
        if (!tag.empty()) {
            m_opcodes.push_back({tag, i, block.a, j, block.b});
        }
        i = block.a + block.size;
        j = block.b + block.size;
        if (block.size != 0) {
            m_opcodes.push_back({"equal", block.a, i, block.b, j});
        }
    }
    m_have_opcodes = true;
    return m_opcodes;
}

} // namespace core
