// Compiled only to make the precompiled headers of one kind that other targets reuse.
