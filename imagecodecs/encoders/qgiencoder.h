// Test-side QGI encoder: splits a picture of at most 128 colours into a tree of colours (median
// cut, or every colour split off colour 0), and codes each split as the decoder reads it,
// mirroring its grid, boundary flags, classes and contexts. Also the identity mode (raw rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoders/chunkwriter.h"

namespace qovenc {

struct QgiOptions {
    enum class Tree { MedianCut, Star };
    Tree tree = Tree::MedianCut;
    // Level chunks: 0 takes as many as the colour count allows (levels of 16, 32, 64 colours,
    // then the final count), at most 4.
    int levels = 0;
    // Raw RGB rows instead of colour splits; any number of colours.
    bool identity = false;
    // Per level (absent or 0: none): end that level's code stream once this many colours exist,
    // so that the decoder ends the level early there; the next level carries on.
    std::vector<unsigned> stopLevelAt;
    // When set, receives every split decision as the model index (0-65) with the bit in bit 7,
    // and kQgiTraceSplit where a split starts (its models are reset): the decisions a decode takes.
    std::vector<std::uint8_t>* decisionTrace = nullptr;
};

inline constexpr std::uint8_t kQgiTraceSplit = 0xFF;

// The chunks of a QGI file for w x h RGB pixels (no signature), or nothing with *error set.
std::optional<ChunkWriter> qgiChunks(const Bytes& rgb, unsigned w, unsigned h, const QgiOptions& options,
                                     std::string* error = nullptr);
// The whole file; empty on error.
Bytes encodeQgi(const Bytes& rgb, unsigned w, unsigned h, const QgiOptions& options = {},
                std::string* error = nullptr);

// The most level chunks a picture of this many colours can have (1 to 4).
int qgiMaxLevels(unsigned colours);

}  // namespace qovenc
