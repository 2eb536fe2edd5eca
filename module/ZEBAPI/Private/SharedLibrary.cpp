// libZEBAPI.so is made of the whole zeb_api archive; this unit only gives the
// shared library target a source of its own.
