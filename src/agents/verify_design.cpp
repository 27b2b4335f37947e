// The design review: desktop and phone screenshots of the changed pages,
// judged by the agent against the marks of machine-made pages.
#include <fmt/format.h>

#include "agents/verify.h"
#include "core/span.h"
#include "engine/agent_turn.h"
#include "engine/decide.h"
#include "engine/scratch.h"
#include "platform/fs.h"
#include "provider/attachments.h"
#include "provider/chat.h"
#include "provider/models.h"
#include "tools/pagecheck.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;

namespace {

// At most this many planned pages are photographed, taken from the front of the target list. With
// five changed pages, the loop in design_review stops after targets[1].
constexpr std::size_t kShotTargets = 2;

// Where the screenshots go: the scratch folder's "shots" when the run has a
// usable scratch folder, else a folder of this review's own inside the
// program's screenshot folder in the private temp folder (the only other
// place images are loaded from), so two reviews at once never overwrite or
// remove each other's shots. The flag says the folder is the review's own
// to remove.
Result<std::pair<fs::path, bool>> shots_folder(const fs::path& root) {
  // symlink_status does not follow links, so a scratch folder or project folder that is itself a
  // link fails the directory test. The shots then go to the review's own folder, and nothing is
  // written through the link.
  std::error_code ec;
  const fs::path scratch = run::scratch_dir(root);
  const auto st = fs::symlink_status(scratch, ec);
  const auto project = fs::symlink_status(scratch.parent_path(), ec);
  if (fs::is_directory(st) && fs::is_directory(project)) {
    fs::path shots = scratch / "shots";
    fs::create_directories(shots, ec);
    // Creating the folder succeeds even when "shots" already exists as a link to a directory, so
    // the link test has to come after it. The false tells the caller to leave this folder in
    // place.
    if (!ec && !fs::is_symlink(fs::symlink_status(shots, ec))) return std::pair{shots, false};
  }
  auto dir = attachments::screenshot_dir();
  if (!dir) return fail("no private temp folder for screenshots");
  TRY_VOID(platform::ensure_private_dir(*dir));
  return std::pair{TRY(platform::make_unique_dir(*dir, "review-")), true};
}

}  // namespace

// The text goes into the prompt unchanged, and the prompt asks for one SEEN or CLEAR line per
// item. Keep each mark on one line with its own dash, or the reply can no longer be matched to the
// marks.
std::string_view design_marks() {
  return "- a hero headline with one word in coloured italics (\"A little crumb of *happiness*.\")\n"
         "- a small uppercase label above the headline (\"YOUR WORKSPACE · 00 BOARDS\")\n"
         "- round or rotated \"stamp\" badges (\"Baked with love\", \"Fresh today\")\n"
         "- cream or beige background with a serif display font as the default look\n"
         "- copy like \"Made with love\", \"Crafted with care\", \"Welcome to\", \"Make room for…\"\n"
         "- three icons in a row with a line of text each; gradient blobs; emoji as icons\n"
         "- a marketing hero on an app: an app opens on its working screen (the board, the inbox)";
}

// Builds one prompt from the goal, the brief, the marks and the pictures. Each path becomes an
// "[image: path]" marker on a line of its own at the very end, in the order the shots were taken.
std::string design_review_prompt(std::string_view goal, std::string_view brief, const std::vector<fs::path>& images) {
  std::vector<std::string> markers;
  for (const auto& p : images) markers.push_back(fmt::format("[image: {}]", p.string()));
  return fmt::format(
      "{} Here are screenshots of what you built (desktop 1440px, phone 390px).\nGoal: {}\nDesign brief: {}\n\nLook at "
      "them as the client's art director. Does it look made for this business and its people, or like a template? "
      "These mark a page as AI-made; count each one you see:\n{}\n\nThen fix the biggest problems in the code "
      "(layout, type, colour, imagery, copy). Keep what already works. After the changes, run check_page with look: "
      "true and judge again. Reply with: what you changed, and one line per item above: `SEEN` or `CLEAR`.\n{}",
      kDesignReviewLabel, goal, brief, design_marks(), fmt::join(markers, "\n"));
}

// Returns true only when the review turn ran to its end. A setting that rules it out, no pages, no
// images, no budget, an error and an abort all give false. The first test comes before the span
// opens, so a review that is switched off leaves no trace entry.
bool design_review(CoreState& core, const std::string& session_id, const std::string& request, const Spec* spec,
                   WallClock::time_point since, bool commands_ran, const std::shared_ptr<ExtraPassBudget>& budget,
                   const util::AbortFlag& abort) {
  if (!core.config.agent.design_review || decide::has_own_system_prompt(core)) return false;
  auto span = spans::start_span(core.trace_sink(), session_id, "review", "design review",
                                "screenshots of the changed pages");
  // Moves the span away, so it may run only once and the caller must return straight after it.
  const auto end = [&span] {
    spans::end_span(std::move(span), "no changed pages to review");
    return false;
  };
  const fs::path root = session_view::workspace_for_session(core, session_id);
  // The last argument is a plain true where check_and_fix passes agent.check_pages, so pages are
  // planned here whatever that setting says.
  const auto targets = plan_page_targets(root, since, commands_ran, true);
  if (targets.empty()) return end();

  const std::string model = session_view::current_model(*core.provider);
  if (core.config.provider.api != ApiKind::openai || !provider::images_enabled(core.config.provider.images, model)) {
    emit_note(core, session_id,
              fmt::format("design review skipped: {} gets no images here (set provider.images = \"on\" if it takes "
                          "them)",
                          model));
    return end();
  }
  emit_note(core, session_id, fmt::format("design review — screenshots of {} at desktop and phone width…",
                                          fmt::join(targets, ", ")));

  auto folder = shots_folder(root);
  // A folder of the review's own goes once the turn that shows its shots
  // has ended, whatever way the review ends.
  struct RemoveFolder {
    // Points into `folder`, which is declared earlier and therefore destroyed later, so the path
    // is still alive when the destructor runs. It is null when no folder could be had or when the
    // shots are in the shared scratch folder, and then nothing is removed.
    const fs::path* dir;
    ~RemoveFolder() {
      if (!dir) return;
      std::error_code ec;
      fs::remove_all(*dir, ec);
    }
  } remove_folder{folder && folder->second ? &folder->first : nullptr};

  std::vector<fs::path> shots;
  for (std::size_t i = 0; i < targets.size() && i < kShotTargets; ++i) {
    if (abort.aborted()) break;
    // Without a folder each target takes over the folder's error, so the note below gives the
    // reason and no browser work is started.
    Result<std::vector<fs::path>> taken = folder ? Result<std::vector<fs::path>>{} : fail(folder.error());
    if (folder) {
      pagecheck::CheckOptions options;
      options.abort = &abort;
      taken = pagecheck::take_screenshots(root, targets[i], folder->first, options);
    }
    if (!taken) {
      emit_note(core, session_id,
                fmt::format("design review: no screenshots of {}: {}", targets[i], taken.error().one_line()));
      // One page that fails does not stop the review; the shots of the other page are enough to go
      // on.
      continue;
    }
    shots.insert(shots.end(), taken->begin(), taken->end());
  }

  // Tested before the budget is asked, so a review with nothing to show does not use up an extra
  // pass.
  if (shots.empty() || abort.aborted()) return end();
  if (!take_extra_pass(budget, core, session_id, "the design review")) return end();

  // Without a work spec the user's own request serves as the goal, and a missing design brief is
  // replaced by an instruction to choose a direction.
  const std::string goal = spec ? spec->goal : request;
  const std::string brief = spec && spec->design ? *spec->design
                                                 : std::string("none given: choose a direction that fits this "
                                                               "business and say it");
  auto turn = scoped_run_turn("design review", core, session_id, design_review_prompt(goal, brief, shots), abort);
  if (turn.is_error()) {
    emit_note(core, session_id, fmt::format("design review could not run: {}", turn.error()->one_line()));
    return end();
  }
  if (turn.is_aborted()) return end();
  spans::end_span(std::move(span), "reviewed");
  return true;
}

}  // namespace tarnwick::server::verify
