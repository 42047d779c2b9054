#pragma once
// The process image's item types by their one-letter codes, defined once for the library, the
// router and the process image stand-in. Header only: the stand-in links nothing of ours.
#include <cstdint>
#include <optional>

namespace kel {

enum class ImageType : std::uint8_t { U8, I16, U16, Long, Double, Text };

// The type of a code, or nothing for a code the image does not know.
constexpr std::optional<ImageType> image_type_of(char code) {
    switch (code) {
    case 'B': case 'O': case 'H': return ImageType::U8;
    case 'M': return ImageType::I16;
    case 'W': return ImageType::U16;
    case 'L': return ImageType::Long;
    case 'D': return ImageType::Double;
    case '$': return ImageType::Text;
    default: return std::nullopt;
    }
}

// Bytes of an item's data that the type uses; a text holds up to 64 bytes.
constexpr long data_length(ImageType t) {
    switch (t) {
    case ImageType::U8: return 1;
    case ImageType::I16: case ImageType::U16: return 2;
    case ImageType::Long: return static_cast<long>(sizeof(long));
    case ImageType::Double: return 8;
    case ImageType::Text: return 64;
    }
    return 0;
}

// Whether the type holds whole numbers only.
constexpr bool holds_whole_numbers(ImageType t) { return t != ImageType::Double && t != ImageType::Text; }

}  // namespace kel
