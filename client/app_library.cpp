// Entry of the application library; the runner loads this library by absolute path.
