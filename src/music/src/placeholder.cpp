// Placeholder until the library's first module lands.
namespace kavro_music { int placeholder() { return 0; } }
