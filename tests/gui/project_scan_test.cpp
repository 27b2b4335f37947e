// The pure pieces of the project scan: the TODO parser and the card cut.
#include "gui/project_scan.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::project {
namespace {

TEST(TodoText, CommentMarkersKeywordsAndTheTextKept) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"// TODO: wire the retry", "wire the retry"},
      {"    # TODO - handle an empty list", "handle an empty list"},
      {"/* TODO: close the file */", "close the file"},
      {"<!-- TODO: add the alt text -->", "add the alt text"},
      {"-- TODO drop the old table", "drop the old table"},
      {"; TODO: tidy this up", "tidy this up"},
      {" * TODO handle empty input", "handle empty input"},
      {"//! TODO: doc comment here", "doc comment here"},
      {"/// TODO check the bounds", "check the bounds"},
      {"#TODO:fix the path", "fix the path"},
      {"# FIXME(bob): make it fast", "make it fast"},
      {"// FIXME: (ana): see above", "see above"},
      {"// TODO: größer machen", "größer machen"},
      {"// TODO(ana) rename this", "ana) rename this"},
      {"  # TODO(ann): port it", "port it"},
      {"/* FIXME(bob): the cache leaks */", "the cache leaks"},
      {"-- TODO - drop the old table", "drop the old table"},
      {"<!-- TODO: alt texts -->", "alt texts"},
      {"; TODO run the linter", "run the linter"},
      {"// TODO: fix", std::nullopt},  // three letters
      {"# TODO abc", std::nullopt},           // three characters are too few
      {"// TODO", std::nullopt},
      {"// TODOS are listed here", std::nullopt},  // a longer word
      {"// TODOé later", std::nullopt},
      {"// TODO2 later", std::nullopt},
      {"// todo: lower case", std::nullopt},
      {"x = 1  // TODO: not at the start", std::nullopt},
      {"TODO: no comment marker", std::nullopt},
      {"// see the TODO list", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(todo_text(c.line), c.want) << c.line;
}

// The limit includes the ellipsis: 81 letters cut at 80 become 79 and the ellipsis, while exactly
// 80 stay whole. Spaces at the ends go first and do not use up the limit.
TEST(CutText, TrimmedAndCutWithAnEllipsis) {
  EXPECT_EQ(cut_text("  tidy  ", 80), "tidy");
  EXPECT_EQ(cut_text(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(cut_text(std::string(81, 'a'), 80), std::string(79, 'a') + "…");
  // Four characters of two bytes each are over a limit of 3, so two are kept and the ellipsis is
  // the third. A cut by bytes could split a character.
  EXPECT_EQ(cut_text("ääää", 3), "ää…") << "characters, not bytes";
  EXPECT_EQ(cut_text("ééééé", 4), "ééé…");
  EXPECT_EQ(cut_text(std::string(200, 's'), 120), std::string(119, 's') + "…");
}

}  // namespace
}  // namespace tarnwick::gui::project
