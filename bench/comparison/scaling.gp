# Group listing against its size, from scaling.dat: the time of a whole
# listing (log-log: a straight line of slope 1 means linear cost) and the
# time per record (flat means the paging cost does not grow with the offset).
#   gnuplot -e "datafile='scaling.dat'; outfile='scaling.png'" bench/comparison/scaling.gp
if (!exists("datafile")) datafile = 'scaling.dat'
if (!exists("outfile")) outfile = 'scaling.png'
set terminal pngcairo size 1100,480 font ",10"
set output outfile
set multiplot layout 1,2 title "Group listing through the library against listing size"
set grid
set logscale x
set xrange [500:200000]
set format x "%.0f"
set xlabel "records in the listing"

set title "Time of a whole listing"
set logscale y
set ylabel "milliseconds"
set key top left
plot datafile using 1:($1*$2/1000) with linespoints lw 2 pt 7 title "wall time", \
     datafile using 1:($1*$3/1000) with linespoints lw 2 pt 5 title "client CPU", \
     datafile using 1:($1*$4/1000) with linespoints lw 2 pt 9 title "server CPU"

set title "Time per record"
unset logscale y
set yrange [0:*]
set ylabel "microseconds per record"
set key bottom right
plot datafile using 1:2 with linespoints lw 2 pt 7 title "wall time", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "client CPU", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "server CPU"
unset multiplot
