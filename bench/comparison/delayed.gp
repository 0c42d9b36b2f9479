# Round trips per lookup over a delayed link, from delayed.dat: one data
# block per client (library, library pipelined, minimal, libcurl), one line
# per round-trip time. Flat lines mean the round trips do not depend on the
# delay; the lower, the fewer waits.
#   gnuplot -e "datafile='delayed.dat'; outfile='delayed.png'" bench/comparison/delayed.gp
if (!exists("datafile")) datafile = 'delayed.dat'
if (!exists("outfile")) outfile = 'delayed.png'
set terminal pngcairo size 1100,480 font ",10"
set output outfile
set multiplot layout 1,2 title "Round trips per lookup through the delaying proxy"
set grid
set logscale x
set xrange [0.7:70]
set xtics ("1" 1, "10" 10, "50" 50)
set xlabel "round-trip time (ms)"
set ylabel "round trips"
set yrange [0:*]
set key bottom right
names = "library library-pipelined minimal libcurl"

set title "TOVGetAddress"
plot for [i=0:3] datafile index i using 1:2 with linespoints lw 2 pt 7 title word(names, i+1)

set title "TOVGetGroupList, 45 + 3 records"
plot for [i=0:3] datafile index i using 1:3 with linespoints lw 2 pt 7 title word(names, i+1)
unset multiplot
