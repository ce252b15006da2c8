namespace kavro_desktop { int placeholder() { return 0; } }
