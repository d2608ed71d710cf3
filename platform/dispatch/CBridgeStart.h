#ifndef DISPATCH_CBRIDGESTART_H
#define DISPATCH_CBRIDGESTART_H

// How the bridge's last start went, for the components loaded after it. A
// component that finds no send handler for its address tells from this
// whether the bridge failed to start (the operator then has the bridge's
// cause to mend, not the component's configuration) or is not loaded before
// it. Process-wide, kept in the platform library that the bridge and the
// components share.
class CBridgeStart
{
public:
    // The bridge's init failed; it has reported why.
    static void Failed();
    // The bridge's init succeeded: an earlier failure no longer holds.
    static void Succeeded();
    // True when the last start of a bridge failed.
    static bool LastFailed();
};

#endif
