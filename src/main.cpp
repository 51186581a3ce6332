// Entry point: options, banner, one mode, exit status.
int main() { return 0; }
