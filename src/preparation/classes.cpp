/*
 * Numbers classes from one counter shared by a directly indexed table and a hash map, so labels 7,
 * -3, 7 become 0, 1, 0.
 */
#include "preparation/classes.hpp"

#include <algorithm>
#include <limits>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/large_buffer.hpp"

namespace vantrel {

std::uint32_t ClassEncoder::add_other(std::int64_t label) {
    if (added_ >= LIMIT) raise_fault("too many labels for 32-bit class indices");
    // Without the count test, a first label of 0 would match the initial last_label_ and return
    // class 0 without advancing next_.
    if (added_++ > 0 && label == last_label_) return last_class_;
    last_label_ = label;
    if (label >= 0 && static_cast<std::uint64_t>(label) < DIRECT) {
        const auto slot = static_cast<std::size_t>(label);
        // Doubling keeps regrowth rare: slot 5 with 4 entries gives max(6, 8) = 8.
        if (slot >= direct_.size()) direct_.resize(std::max(slot + 1, direct_.size() * 2), NONE);
        if (direct_[slot] == NONE) direct_[slot] = next_++;
        return last_class_ = direct_[slot];
    }
    // A known label keeps its stored class; next_ advances only on insertion, leaving no gaps.
    const auto [entry, fresh] = keyed_.try_emplace(static_cast<std::uint64_t>(label), next_);
    if (fresh) ++next_;
    return last_class_ = entry->second;
}

std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels) {
    if (labels.size() >= std::numeric_limits<std::uint32_t>::max())
        raise_fault("too many labels for 32-bit class indices");
    std::vector<std::uint32_t> classes = make_large_buffer<std::uint32_t>(labels.size());
    ClassEncoder encoder;
    for (std::size_t i = 0; i < labels.size(); ++i) classes[i] = encoder.add(labels[i]);
    return classes;
}

}  // namespace vantrel
