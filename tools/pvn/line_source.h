// Where the shell's command lines come from: a stream (a script, a pipe,
// a test), or the terminal, where Ctrl-C at the prompt clears the line.
#ifndef PVN_TOOLS_PVN_LINE_SOURCE_H
#define PVN_TOOLS_PVN_LINE_SOURCE_H

#include <istream>
#include <string>

namespace pvn::cli {

class LineSource {
 public:
  enum class Read {
    kLine,         // line holds the next line, without its line end
    kInterrupted,  // Ctrl-C at the prompt: the line typed so far is gone
    kEnd,          // no more lines
  };
  virtual ~LineSource() = default;
  virtual Read read_line(std::string &line) = 0;
  // A person types the lines: prompts are shown, errors need no line
  // numbers.
  virtual bool terminal() const = 0;
};

class StreamLines : public LineSource {
 public:
  explicit StreamLines(std::istream &in) : in_(in) {}
  Read read_line(std::string &line) override { return std::getline(in_, line) ? Read::kLine : Read::kEnd; }
  bool terminal() const override { return false; }

 private:
  std::istream &in_;
};

}  // namespace pvn::cli

#endif
