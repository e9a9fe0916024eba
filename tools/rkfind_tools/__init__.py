"""The rkfind tools' code: the query protocol, FASTA records, motifs,
circular layouts and the command line they share, and each tool's own
logic in modules of its own. The programs in bin/ (tools/ in the source
tree) are thin entry points into it; this package lies beside them in the
source tree and the build tree, in share/rkfind once installed."""
