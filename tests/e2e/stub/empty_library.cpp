// Stands in for a desktop library that is present in name only.
int kaldo_stub_library_marker() { return 0; }
