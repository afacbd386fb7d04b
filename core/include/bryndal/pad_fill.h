#pragma once
#pragma GCC visibility push(default)

// The fill of a pad node. Its `value` is a stored value in the node's own
// element type: for a node holding quantised integers it is the integer the
// tensor holds, which stands for (value - zero point) x scale; for any other
// node it is the number itself. Every importer and pass writes it so, and
// the pad layer carries it unchanged, so a runtime reads it one way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bryndal/attributes.h"

namespace bryndal {

// The stored value of a real 0 in the node's output: its zero point when it
// holds quantised integers, 0 otherwise. Nothing when its zero points differ
// between channels, which no single fill can match.
std::optional<std::int64_t> stored_zero(const NodeAttributes& record);

// Whether the pad fills with the stored value of a real 0. A pad without a
// `value` fills with 0.
bool pad_fills_with_real_zero(const NodeAttributes& pad);

// Whether a pad node may become part of the padding of the convolution that
// reads it. A convolution pads its input with real zeros, and only over
// height and width: the pad must fill with the stored value of a real 0 and
// leave every axis of its `head` and `tail` but `spatial_axes` (the height
// and width axes of the pad's input in its layout) unpadded. How the amounts
// are then added is the caller's: the convolutions' own lists differ between
// the layouts.
bool pad_folds_into_convolution(const NodeAttributes& pad,
                                std::span<const std::size_t> spatial_axes);

}  // namespace bryndal

#pragma GCC visibility pop
