/*
 * Checks that write_text picks its sink by the output kind: a console receives the text converted
 * to UTF-16, while a pipe or file receives the same bytes unchanged. RecordingOutput captures both
 * paths so each case can assert on one and expect the other to stay empty.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::platform {
namespace {

// Records what write_text sends, through public fields, and reports itself as a console or not as
// the case requires.
class RecordingOutput final : public TextOutput {
 public:
  explicit RecordingOutput(bool console) : console_(console) {}
  bool is_console() const override { return console_; }
  void write_console(std::u16string_view text) override { wide.append(text); }
  void write_bytes(std::string_view bytes) override { bytes_written.append(bytes); }

  std::u16string wide;
  std::string bytes_written;

 private:
  bool console_;
};

TEST(ConsoleText, AConsoleGetsUtf16AndAPipeOrFileTheUtf8Bytes) {
  struct Case {
    bool console;
    std::string text;
    std::u16string wide;  // what the console shows
  };
  const Case cases[] = {
      {true, "No config file found \xE2\x80\x94 prompting\n", u"No config file found \u2014 prompting\n"},
      {true, "sensor \xF0\x9F\x8C\xA1 bad \xC3 end", u"sensor \U0001F321 bad \uFFFD end"},
      {false, "No config file found \xE2\x80\x94 prompting\n", u""},
  };
  for (const Case& c : cases) {
    RecordingOutput output(c.console);
    write_text(output, c.text);
    EXPECT_EQ(output.wide, c.wide) << c.text;
    // Exactly one sink is used: a non-console gets the input bytes as given and nothing on the
    // UTF-16 side.
    EXPECT_EQ(output.bytes_written, c.console ? "" : c.text) << c.text;
  }
}

}  // namespace
}  // namespace kestrum::platform
