#pragma once

// Where the configuration block goes in an installer image.
//
// A plain image (the Linux build, an unsigned Windows build) simply ends with the block and its
// trailer. A Windows image signed with Authenticode ends with its certificate table (the security
// data directory gives its file offset and size; it is a run of WIN_CERTIFICATE entries, each
// 8-byte aligned). The signature's digest covers every byte of the file except the checksum, the
// security directory entry and that table, so bytes appended after the table break it, while
// bytes inside the table do not. For a signed image the block therefore goes at the end of the
// last entry, after its signature: that entry's dwLength and the directory's size grow by the
// block's length (a multiple of 8), and the file still ends with the trailer, so the reader of
// config_block.h finds the block in both forms alike. The PE checksum, when the image has one,
// is computed again.

#include <cstdint>
#include <string>
#include <string_view>

namespace config_block {

enum class ImageForm {
  kPlain,      // no PE image, or one without a certificate table: the block is appended
  kSigned,     // the block goes inside the certificate table
  kMalformed,  // a PE image whose headers or certificate table cannot be trusted
};

// What `image` is. For kMalformed, *problem (when given) says what is wrong, as a phrase that
// follows "the certificate table ..." or "the PE headers ..." (e.g. "does not end the file").
ImageForm InspectImage(std::string_view image, std::string* problem = nullptr);

// Gives `*image` a new tail: the bytes from `keep` on (an old block and its trailer, or nothing
// when `keep` is the image's size) are replaced by `tail` (config_block::Encode's result). For a
// signed image the removed bytes must lie after the last signature, and the certificate table is
// resized to end with the new tail. On failure (kMalformed, or a `keep` that would cut into the
// headers or the signature) *image is unchanged and *problem says why.
bool ReplaceTail(std::string* image, size_t keep, std::string_view tail, std::string* problem);

}  // namespace config_block
