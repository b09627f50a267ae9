// Appends many entries to a copy of a program image in one pass, for the benchmark inputs:
// `payload-tool add` rewrites the whole file once per entry, which for thousands of entries
// costs more than the benchmark itself. Reads "ENTRY-NAME<TAB>FILE" lines from standard input.
#include <cstdint>
#include <iostream>
#include <string>

#include "extraction/payload.h"
#include "platform/file.h"

int main(int argc, char** argv) {
  using namespace ml;
  if (argc != 3) {
    std::cerr << "usage: make-payload IMAGE OUT < entries (ENTRY-NAME<TAB>FILE a line)\n";
    return 2;
  }
  try {
    InputFile image(argv[1]);
    OutputFile out = OutputFile::CreateNew(argv[2]);
    out.CopyFrom(image, 0, image.Size());
    std::int64_t end = image.Size();
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string::size_type tab = line.find('\t');
      const std::string name = line.substr(0, tab);
      InputFile entry(line.substr(tab + 1));
      const std::int64_t dataPosition = end + 1;
      const std::int64_t headerPosition = dataPosition + entry.Size();
      out.CopyFrom(entry, 0, entry.Size());
      const std::string trailer = EncodeHeader(name, 0, static_cast<std::int32_t>(entry.Size()),
                                               static_cast<std::int32_t>(dataPosition)) +
                                  EncodeFooter(static_cast<std::int32_t>(headerPosition));
      out.Write(trailer.data(), trailer.size());
      end = headerPosition - 1 + static_cast<std::int64_t>(trailer.size());
    }
    out.MakeExecutable();
    out.Close();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "make-payload: " << e.what() << "\n";
    return 1;
  }
}
