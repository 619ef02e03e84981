// The target that builds the tests' shared precompiled header (test_pch.h) has
// to be a program to be compiled as the test programs are (-fPIE).
int main() { return 0; }
