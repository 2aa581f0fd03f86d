#include "preparation/classes.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "core/hashing.hpp"
#include "core/large_buffer.hpp"

namespace vantrel {
namespace {

// Labels spanning fewer values than this are looked up in a direct table (at most 256 KiB);
// wider ones go through the keyed hash map.
constexpr std::uint64_t DIRECT_SPAN = std::uint64_t{1} << 16;
constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels) {
    if (labels.size() >= NONE) raise_fault("too many labels for 32-bit class indices");
    std::vector<std::uint32_t> classes = make_large_buffer<std::uint32_t>(labels.size());
    if (labels.empty()) return classes;
    const auto [lo, hi] = std::minmax_element(labels.begin(), labels.end());
    const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    if (span < DIRECT_SPAN) {
        // A direct table needs no runs: one load per label, and a store for a new one.
        std::vector<std::uint32_t> index_of = make_buffer<std::uint32_t>(span + 1);
        std::fill(index_of.begin(), index_of.end(), NONE);
        const auto base = static_cast<std::uint64_t>(*lo);
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::uint32_t& slot = index_of[static_cast<std::uint64_t>(labels[i]) - base];
            if (slot == NONE) slot = next++;
            classes[i] = slot;
        }
    } else {
        // Runs of equal labels share one lookup.
        U64Map<std::uint32_t> index_of;
        std::uint32_t next = 0;
        std::int64_t previous_label = 0;
        std::uint32_t previous_class = NONE;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (previous_class == NONE || labels[i] != previous_label) {
                previous_label = labels[i];
                previous_class =
                    index_of.try_emplace(static_cast<std::uint64_t>(previous_label), next)
                        .first->second;
                if (previous_class == next) ++next;
            }
            classes[i] = previous_class;
        }
    }
    return classes;
}

}  // namespace vantrel
