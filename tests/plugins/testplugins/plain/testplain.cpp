// A shared library that is no Qt plug-in: the host's loader must pass it by with one
// debug line.
extern "C" int valkorTestPlainValue()
{
    return 42;
}
