// Command planning for the local route. The plan is only returned: nothing
// in the system runs it.
#include "pipeline/stages.hpp"

namespace vellgard::pipeline {
namespace {

// Fills only the program and arguments; the other two fields stay empty and false.
PlannedCommand command(std::string program, std::vector<std::string> args) {
  return PlannedCommand{std::move(program), std::move(args), std::nullopt, false};
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<PlannedCommand> plan_commands(const config::ToolExecutionConfig& config,
                                          const intent::IntentClassification& classification,
                                          std::span<const types::ChatMessage> messages) {
  std::vector<PlannedCommand> out;
  const bool shell = classification.intent == intent::Intent::Shell;
  // NaN fails the comparison as it should.
  const bool sure_simple_code = classification.intent == intent::Intent::SimpleCode && classification.confidence > 0.8f;
  // Shell plans at any confidence, SimpleCode only above 0.8, so 0.8 itself plans nothing.
  if (!config.enabled || !(shell || sure_simple_code)) return out;

  const types::ChatMessage* latest = nullptr;
  // Only the newest user message is read, found by searching from the end; without one, nothing is
  // planned.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::Role::User) {
      latest = &*it;
      break;
    }
  }
  if (latest == nullptr) return out;

  // Matching is by substring on the lower-cased text, so "Show me the tests" gives "ls -la tests".
  // "src" wins when both words occur, and the count rule can add a second command.
  const std::string text = latest->content.to_lower().text();
  const std::string_view t = text;
  if (contains_any(t, {"list", "show", "what's in"})) {
    if (t.find("src") != std::string_view::npos) {
      out.push_back(command("ls", {"-la", "src"}));
    } else if (t.find("test") != std::string_view::npos) {
      out.push_back(command("ls", {"-la", "tests"}));
    }
  }
  if (contains_any(t, {"count", "how many"}) && t.find("file") != std::string_view::npos) {
    out.push_back(command("find", {".", "-type", "f"}));
  }
  return out;
}

}  // namespace vellgard::pipeline
