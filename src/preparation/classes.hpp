#pragma once
// Class encoding: labels replaced by dense class indices in order of first appearance.

#include <cstdint>
#include <span>
#include <vector>

#include "core/hashing.hpp"

namespace vantrel {

// Encodes labels one at a time, as they arrive, so that no buffer of labels is ever held:
// the first label seen is class 0, each new label the next class.
class ClassEncoder {
public:
    // The class of `label`. More than 2^32 - 2 labels in all is a fault. Inline for the
    // common case, a label of the direct table seen before: one load, no branch that data in
    // random order mispredicts.
    std::uint32_t add(std::int64_t label) {
        const auto slot = static_cast<std::uint64_t>(label);
        if (slot < direct_.size() && direct_[slot] != NONE && added_ < LIMIT) {
            ++added_;
            return direct_[slot];
        }
        return add_other(label);
    }

    // Classes handed out so far.
    std::uint32_t count() const { return next_; }

private:
    static constexpr std::uint32_t NONE = 0xFFFFFFFF;   // no class yet
    static constexpr std::uint64_t LIMIT = NONE - 1;    // labels in all, at most

    std::uint32_t add_other(std::int64_t label);

    // Labels 0 .. DIRECT - 1 (the common case) in a direct table, grown as they come; the
    // others in the keyed map. Runs of one label skip the map.
    static constexpr std::uint64_t DIRECT = std::uint64_t{1} << 16;
    std::vector<std::uint32_t> direct_;
    U64Map<std::uint32_t> keyed_;
    std::uint32_t next_ = 0;
    std::int64_t last_label_ = 0;
    std::uint32_t last_class_ = 0;
    std::uint64_t added_ = 0;
};

// One class index per label (0 .. K-1, label of row 0 first). The count of labels must be
// below 2^31 (the size limit of limits.hpp), so every index fits 32 bits.
std::vector<std::uint32_t> encode_classes(std::span<const std::int64_t> labels);

}  // namespace vantrel
