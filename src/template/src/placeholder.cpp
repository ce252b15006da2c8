// Placeholder until the library's first module lands.
namespace kavro_template { int placeholder() { return 0; } }
