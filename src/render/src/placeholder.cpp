// Placeholder until the library's first module lands.
namespace kavro_render { int placeholder() { return 0; } }
