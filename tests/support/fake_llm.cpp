// placeholder, replaced by the fake model server
namespace tarnwick::fake_llm {}
