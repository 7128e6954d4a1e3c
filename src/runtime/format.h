// formatTo: the program's small formatter. Renders a format text and a list
// of values into a sink that can put one character and put one string.
// Understands the "%s" items the program uses, with flags and width in either
// order ("%12-s" is "%-12s"); values left over after the format is used up
// are rendered one after another with the plain "%s".
#ifndef BRINDLEFETCH_RUNTIME_FORMAT_H_
#define BRINDLEFETCH_RUNTIME_FORMAT_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace brindlefetch {

// One value to render: a byte string, a single character, or an integer.
class FormatValue {
 public:
  enum class Kind { kBytes, kChar, kSigned, kUnsigned };

  FormatValue(std::string_view s) : kind_(Kind::kBytes), bytes_(s) {}
  FormatValue(const std::string& s) : kind_(Kind::kBytes), bytes_(s) {}
  FormatValue(const char* s) : kind_(Kind::kBytes), bytes_(s) {}
  FormatValue(char c) : kind_(Kind::kChar), char_(c) {}
  FormatValue(std::int32_t v) : kind_(Kind::kSigned), signed_(v) {}
  FormatValue(std::int64_t v) : kind_(Kind::kSigned), signed_(v) {}
  FormatValue(std::uint32_t v) : kind_(Kind::kUnsigned), unsigned_(v) {}
  FormatValue(std::uint64_t v) : kind_(Kind::kUnsigned), unsigned_(v) {}

  Kind kind() const { return kind_; }
  std::string_view bytes() const { return bytes_; }
  char character() const { return char_; }
  std::int64_t signedValue() const { return signed_; }
  std::uint64_t unsignedValue() const { return unsigned_; }

 private:
  Kind kind_;
  std::string_view bytes_;
  char char_ = 0;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
};

// Where formatTo puts its output.
class FormatSink {
 public:
  virtual ~FormatSink() = default;
  virtual void putChar(char c) = 0;
  virtual void putString(std::string_view s) = 0;
};

void formatTo(FormatSink& sink, std::string_view format,
              std::initializer_list<FormatValue> values);

}  // namespace brindlefetch

#endif  // BRINDLEFETCH_RUNTIME_FORMAT_H_
