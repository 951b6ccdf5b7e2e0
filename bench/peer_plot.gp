# Draws the side-by-side comparison of zel_bench (bench/bench_driver.cpp): a
# column per database, stored rows/s above and lost datagrams below, both
# against the offered rate, one line per relay and mode, its legend under the
# column.
#
#   gnuplot -e "folder='bench/out'; databases='pg-durable pg-async sqlite'; \
#               styles_1='1 2 3 6 9 10'; styles_2='1 2 3'; styles_3='1 2 3'; \
#               count='100,000'; cores=2" bench/peer_plot.gp
#
# Reads <folder>/peer-<database>.dat (a block per relay mode, its title in its
# first line; the rows: offered/s, stored/s, lost %, raw limit/s, 1 for the
# flat-out run) and writes <folder>/peer.png. styles_N holds the line type of
# each block of the Nth database, so that a mode has the same colour in every
# column: zel_logger's GroupCommit modes 1 to 5, zel_logger with a spool 6,
# rsyslog with its default queue 9 and with its action queue 10. The fixed
# rates are joined by a line; the flat-out run, offered as fast as the
# generator could send, stands apart as an open circle at the rate it reached.

columns = words(databases)
set terminal pngcairo size 100 + 520 * columns, 980 font "DejaVu Sans,10" noenhanced
set output folder . "/peer.png"

heading(database) = \
  database eq "pg-durable" ? "PostgreSQL 15 at the server's defaults\n(fsync on, synchronous_commit on)" : \
  database eq "pg-async"   ? "PostgreSQL 15, synchronous_commit off\n(fsync on, min_wal_size 1GB)" : \
  database eq "pg-sync"    ? "PostgreSQL 15, synchronous_commit on\n(fsync on, min_wal_size 1GB)" : \
  database eq "sqlite"     ? "SQLite over ODBC\n(WAL, synchronous NORMAL)" : database

# zel_logger in autocommit, then with growing GroupCommit, then with a spool;
# the peer dashed.
set linetype 1 lc rgb "#c0392b" lw 2 pt 7 ps 1.1
set linetype 2 lc rgb "#e67e22" lw 2 pt 5 ps 1.0
set linetype 3 lc rgb "#2471a3" lw 2 pt 9 ps 1.3
set linetype 4 lc rgb "#7d3c98" lw 2 pt 11 ps 1.2
set linetype 5 lc rgb "#a04000" lw 2 pt 3 ps 1.2
set linetype 6 lc rgb "#17a589" lw 2 pt 15 ps 1.1
set linetype 9 lc rgb "#1e8449" lw 2 pt 13 ps 1.3 dt 2
set linetype 10 lc rgb "#7f8c8d" lw 2 pt 12 ps 1.3 dt 4
style(i) = word(column_styles, i + 1) + 0
fixed(value, flat) = flat > 0.5 ? NaN : value
floods(value, flat) = flat > 0.5 ? value : NaN

# One offered-rate axis for every column, a little beyond the fastest flood.
fastest = 0
do for [c = 1:columns] {
  stats [*:*] [*:*] folder . "/peer-" . word(databases, c) . ".dat" using 1 nooutput
  fastest = STATS_max > fastest ? STATS_max : fastest
}
set logscale x
set xrange [3500 : fastest * 1.4]
set xtics ("5k" 5000, "10k" 10000, "20k" 20000, "50k" 50000, "100k" 100000, "200k" 200000, \
           "500k" 500000, "1M" 1000000)
set grid xtics ytics mytics lc rgb "#d5d8dc"

# Fixed places on the page, so that the columns line up whatever their legends hold.
# Each column leaves a gap of 90 pixels on its right for the next one's labels.
left = 75.0 / (100 + 520 * columns)
column_width = (0.99 - left) / columns
gap = 90.0 / (100 + 520 * columns)
set multiplot \
  title count . " syslog lines of about 120 bytes per point, sent to 127.0.0.1; " . \
        "relay, database and load generator share one machine of " . cores . " cores" \
  font ",11"

do for [c = 1:columns] {
  database = word(databases, c)
  eval sprintf("column_styles = styles_%d", c)
  file = folder . "/peer-" . database . ".dat"
  stats [*:*] [*:*] file using 1 nooutput
  blocks = STATS_blocks
  set lmargin at screen left + (c - 1) * column_width
  set rmargin at screen left + c * column_width - gap

  # Stored rows per second (log scale), with what was offered and the raw limit.
  set tmargin at screen 0.89
  set bmargin at screen 0.60
  set title heading(database) font ",11"
  set logscale y
  set yrange [* : fastest * 1.4]
  set format y "%.0s%c"
  set ylabel "stored rows/s"
  set xlabel ""
  unset key
  plot x with lines lc rgb "#aab7b8" dt 3 lw 1.5, \
       file index 0 using 1:4 with lines lc rgb "#566573" dt 4 lw 1.5, \
       for [i = 0:blocks - 1] file index i using 1:(fixed($2, $5)) with linespoints lt style(i), \
       for [i = 0:blocks - 1] file index i using 1:(floods($2, $5)) with points lt style(i) \
         pt 6 ps 1.6

  # Datagrams lost (linear); the legend of the column below it.
  unset title
  set tmargin at screen 0.54
  set bmargin at screen 0.27
  unset logscale y
  set yrange [0:100]
  set format y "%g %%"
  set ylabel "lost"
  set xlabel "offered datagrams/s"
  set key at screen left + (c - 1) * column_width, 0.20 top left Left reverse \
    samplen 3 spacing 1.15 font ",10"
  plot for [i = 0:blocks - 1] file index i using 1:(fixed($3, $5)) with linespoints \
         lt style(i) title columnheader(1), \
       for [i = 0:blocks - 1] file index i using 1:(floods($3, $5)) with points lt style(i) \
         pt 6 ps 1.6 notitle, \
       NaN with points lc rgb "#566573" pt 6 ps 1.6 \
         title "flat out, at the rate the generator reached", \
       NaN with lines lc rgb "#aab7b8" dt 3 lw 1.5 title "offered (above: nothing lost)", \
       NaN with lines lc rgb "#566573" dt 4 lw 1.5 \
         title "raw limit: one autocommitted INSERT per row"
}
unset multiplot
