// The precompiled headers of the test folders are made with this file, which
// needs nothing of its own; as a program it does nothing.
int main() {
    return 0;
}
