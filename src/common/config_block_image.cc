#include "common/config_block_image.h"

#include <limits>
#include <optional>

namespace config_block {
namespace {

constexpr uint16_t kRevision2 = 0x0200;       // WIN_CERT_REVISION_2_0
constexpr uint16_t kPkcsSignedData = 0x0002;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr size_t kSecurityDirectory = 4;      // IMAGE_DIRECTORY_ENTRY_SECURITY

uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | (static_cast<uint32_t>(U16(b, at + 2)) << 16);
}
void PutU32(std::string* b, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// What the packer needs to know of a PE image's headers and certificate table.
struct Layout {
  size_t checksum_at = 0;   // file offset of the optional header's CheckSum
  size_t directory_at = 0;  // file offset of the security directory entry (offset, size)
  uint32_t table_offset = 0;
  uint32_t table_size = 0;
  size_t last_entry = 0;     // file offset of the last WIN_CERTIFICATE
  size_t signature_end = 0;  // end of that entry's DER signature; what follows it is not signed
};

struct Inspection {
  ImageForm form = ImageForm::kPlain;
  Layout layout;
  std::string problem;
};

Inspection Malformed(std::string problem) {
  return {ImageForm::kMalformed, {}, std::move(problem)};
}

// The length of the DER element at `at` (tag, length octets and contents), when it is a
// SEQUENCE with a definite length that fits in `avail` bytes.
std::optional<uint64_t> DerSequenceLength(std::string_view b, size_t at, uint64_t avail) {
  if (avail < 2 || static_cast<unsigned char>(b[at]) != 0x30) return std::nullopt;
  unsigned first = static_cast<unsigned char>(b[at + 1]);
  if (first < 0x80) return first + 2 <= avail ? std::optional<uint64_t>(first + 2) : std::nullopt;
  unsigned octets = first & 0x7F;  // 0 would be BER's indefinite length, which DER forbids
  if (octets == 0 || octets > 4 || avail < 2 + octets) return std::nullopt;
  uint64_t length = 0;
  for (unsigned i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(b[at + 2 + i]);
  if (length > avail - 2 - octets) return std::nullopt;
  return 2 + octets + length;
}

Inspection Inspect(std::string_view b) {
  if (b.size() < 2 || b[0] != 'M' || b[1] != 'Z') return {};  // not a Windows image
  if (b.size() < 0x40) return Malformed("the PE headers are cut short");
  const uint64_t pe = U32(b, 0x3C);
  if (pe > b.size() - 24 || b.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return Malformed("the PE signature is missing");
  }
  const size_t optional = pe + 24;
  const size_t optional_size = U16(b, pe + 20);
  if (optional_size > b.size() - optional) return Malformed("the PE headers are cut short");
  size_t count_at = 0;
  switch (optional_size >= 2 ? U16(b, optional) : 0) {
    case 0x10B: count_at = optional + 92; break;   // PE32
    case 0x20B: count_at = optional + 108; break;  // PE32+
    default: return Malformed("the PE optional header is of no known kind");
  }
  if (count_at + 4 > optional + optional_size) return Malformed("the PE headers are cut short");
  Inspection result;
  Layout& layout = result.layout;
  layout.checksum_at = optional + 64;
  layout.directory_at = count_at + 4 + 8 * kSecurityDirectory;
  if (U32(b, count_at) <= kSecurityDirectory || layout.directory_at + 8 > optional + optional_size) {
    return result;  // no security directory: nothing is signed
  }
  layout.table_offset = U32(b, layout.directory_at);
  layout.table_size = U32(b, layout.directory_at + 4);
  if (layout.table_offset == 0 && layout.table_size == 0) return result;  // unsigned

  const uint64_t table = layout.table_offset, end = table + layout.table_size;
  if (table == 0 || layout.table_size == 0) {
    return Malformed("the certificate table has an offset or a size of 0");
  }
  if (table % 8 != 0) return Malformed("the certificate table is not 8-byte aligned");
  if (end > b.size()) return Malformed("the certificate table reaches past the end of the file");
  if (end != b.size()) return Malformed("the certificate table does not end the file");
  if (table < optional + optional_size) {
    return Malformed("the certificate table overlaps the PE headers");
  }
  // The entries, each padded to 8 bytes, must fill the table exactly.
  for (uint64_t at = table; at < end;) {
    if (end - at < 8) return Malformed("the certificate table ends inside an entry's header");
    const uint32_t length = U32(b, at);
    if (length < 8 || Align8(length) > end - at) {
      return Malformed("a certificate entry's length does not fit the certificate table");
    }
    layout.last_entry = at;
    at += Align8(length);
  }
  const size_t last = layout.last_entry;
  if (U16(b, last + 4) != kRevision2 || U16(b, last + 6) != kPkcsSignedData) {
    return Malformed("the certificate table's last entry is not an Authenticode signature");
  }
  std::optional<uint64_t> der = DerSequenceLength(b, last + 8, U32(b, last) - 8);
  if (!der) return Malformed("the certificate table's signature is not one DER structure within its entry");
  layout.signature_end = last + 8 + *der;
  result.form = ImageForm::kSigned;
  return result;
}

// Writes the PE image checksum: the file summed as 16-bit words with the carries folded back in,
// the CheckSum field counting as zero, plus the file's length.
void WritePeChecksum(std::string* b, size_t checksum_at) {
  PutU32(b, checksum_at, 0);
  uint64_t sum = 0;
  for (size_t i = 0; i < b->size(); i += 2) {
    uint32_t word = static_cast<unsigned char>((*b)[i]);
    if (i + 1 < b->size()) word |= static_cast<uint32_t>(static_cast<unsigned char>((*b)[i + 1])) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  PutU32(b, checksum_at, static_cast<uint32_t>(sum + b->size()));
}

}  // namespace

ImageForm InspectImage(std::string_view image, std::string* problem) {
  Inspection inspection = Inspect(image);
  if (problem) *problem = inspection.problem;
  return inspection.form;
}

bool ReplaceTail(std::string* image, size_t keep, std::string_view tail, std::string* problem) {
  Inspection inspection = Inspect(*image);
  if (inspection.form == ImageForm::kMalformed) {
    *problem = inspection.problem;
    return false;
  }
  if (keep > image->size()) {
    *problem = "the part to keep is longer than the image";
    return false;
  }
  if (inspection.form == ImageForm::kPlain) {
    image->resize(keep);
    image->append(tail);
    return true;
  }
  const Layout& layout = inspection.layout;
  if (keep < layout.signature_end) {
    *problem = "the block to replace would cut into the signature";
    return false;
  }
  if ((keep - layout.table_offset) % 8 != 0 || tail.size() % 8 != 0) {
    *problem = "the block would leave the certificate table unaligned";
    return false;
  }
  const uint64_t entry_length = keep - layout.last_entry + tail.size();
  const uint64_t table_size = keep - layout.table_offset + tail.size();
  if (table_size > std::numeric_limits<uint32_t>::max()) {
    *problem = "the certificate table would grow past 4 GiB";
    return false;
  }
  std::string out = image->substr(0, keep);
  out.append(tail);
  PutU32(&out, layout.last_entry, static_cast<uint32_t>(entry_length));
  PutU32(&out, layout.directory_at + 4, static_cast<uint32_t>(table_size));
  if (U32(out, layout.checksum_at) != 0) WritePeChecksum(&out, layout.checksum_at);
  *image = std::move(out);
  return true;
}

}  // namespace config_block
